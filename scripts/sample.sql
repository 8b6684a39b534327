-- A small sample database for trying Quelt: related tables with primary and
-- foreign keys, a view, a function and one table of a million rows.
create table customers (
  id serial primary key,
  name text not null,
  email text unique not null,
  created_at timestamptz not null default now()
);
create table products (
  id serial primary key,
  sku text unique not null,
  title text not null,
  price numeric(10,2) not null check (price >= 0)
);
create table orders (
  id serial primary key,
  customer_id int not null references customers(id),
  ordered_at timestamptz not null default now(),
  status text not null default 'new'
);
create table order_items (
  order_id int not null references orders(id) on delete cascade,
  product_id int not null references products(id),
  quantity int not null check (quantity > 0),
  primary key (order_id, product_id)
);
insert into customers (name, email)
  select 'Customer ' || g, 'customer' || g || '@example.com' from generate_series(1, 500) g;
insert into products (sku, title, price)
  select 'SKU-' || lpad(g::text, 5, '0'), 'Product ' || g, round((random() * 200)::numeric, 2)
  from generate_series(1, 200) g;
insert into orders (customer_id, ordered_at, status)
  select 1 + (g % 500), now() - (g || ' minutes')::interval,
         (array['new','paid','shipped','cancelled'])[1 + g % 4]
  from generate_series(1, 5000) g;
insert into order_items (order_id, product_id, quantity)
  select o, 1 + ((o * 7 + k) % 200), 1 + (o + k) % 5
  from generate_series(1, 5000) o, generate_series(0, 2) k;
create view order_totals as
  select o.id as order_id, c.name as customer, sum(p.price * i.quantity) as total
  from orders o join customers c on c.id = o.customer_id
  join order_items i on i.order_id = o.id join products p on p.id = i.product_id
  group by o.id, c.name;
create function customer_order_count(cid int) returns bigint
  language sql stable as $$ select count(*) from orders where customer_id = cid $$;
create table events (
  id bigserial primary key,
  kind text not null,
  payload text,
  amount numeric(12,2),
  ok boolean not null,
  at timestamptz not null
);
insert into events (kind, payload, amount, ok, at)
  select (array['click','view','buy','leave'])[1 + g % 4], md5(g::text),
         round((g % 10000) / 100.0, 2), g % 3 <> 0, now() - (g || ' seconds')::interval
  from generate_series(1, 1000000) g;
analyze;
