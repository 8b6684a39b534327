// Building a snapshot of a real database: the tree, _meta.json, the
// fingerprint check and the DDL texts.
#include <sys/stat.h>

#include <filesystem>

#include <boost/json.hpp>
#include <re2/re2.h>

#include "fixture.h"
#include "schemasnap/names.h"

namespace quelt::schemasnap::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using quelt::testing::ReadText;

// The returned pointer points into m, so it is good only as long as that Meta lives. A path that
// is not listed gives null, which is why several callers assert on the result before they read its
// fields.
const Object* Find(const Meta& m, const std::string& path) {
  for (const auto& o : m.Objects)
    if (o.Path == path) return &o;
  return nullptr;
}

// Args(3) gives "integer, integer, integer" and Args(0) an empty string: the separator goes before
// each item but the first.
std::string Args(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + std::string("integer");
  return s;
}
// The parameters made with Args have no names, so the declared list and the type list in the
// routine's file name are the same text.
std::string Types(int n) { return Args(n); }

// lstat does not follow a symbolic link, so a link in place of a file would show its own mode. The
// struct starts zeroed, so a missing path gives 0 and fails the comparison with 0700 or 0600. The
// mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of those fails
// too.
int Mode(const std::string& p) {
  struct stat sb {};
  ::lstat(p.c_str(), &sb);
  return sb.st_mode & 07777;
}

TEST_F(SnapDB, BuildWritesTreeAndMeta) {
  Sql(kFixtureSQL);
  auto r = MustBuild();
  EXPECT_TRUE(r.Changed);
  EXPECT_EQ(r.Dir, Cur());
  // A build that writes a snapshot counts as its own check: both times are equal and no separate
  // check duration is reported.
  EXPECT_EQ(r.CheckedAt, r.GeneratedAt);
  EXPECT_EQ(r.CheckDurationMS, 0);
  EXPECT_TRUE(RE2::FullMatch(r.ServerVersion, R"(\d+(\.\d+)?.*)")) << r.ServerVersion;

  // Directories 0700, files 0600.
  EXPECT_EQ(Mode(tmp_ / "schema"), 0700);
  EXPECT_EQ(Mode(manager_->Dir(key_)), 0700);
  EXPECT_EQ(Mode(Cur()), 0700);
  EXPECT_EQ(Mode(Cur() + "/public/tables"), 0700);
  EXPECT_EQ(Mode(Cur() + "/public/tables/orders.sql"), 0600);
  EXPECT_EQ(Mode(manager_->Dir(key_) + "/_meta.json"), 0600);

  std::string text = ReadText(manager_->Dir(key_) + "/_meta.json");
  EXPECT_NE(text.back(), '\n');
  json::object meta = json::parse(text).as_object();
  // A Boost.JSON object iterates in insertion order, so this compares the order of the keys in the
  // file as well as their names. Adding, dropping or moving a key in _meta.json fails here.
  std::vector<std::string> keys;
  for (const auto& kv : meta) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "server_version", "fingerprint", "duration_ms",
                                            "object_count", "counts_by_type", "objects"}));
  EXPECT_TRUE(RE2::FullMatch(std::string(meta["fingerprint"].as_string()), "3:[0-9a-f]{32}"));
  EXPECT_EQ(meta["object_count"].as_int64(), static_cast<int64_t>(meta["objects"].as_array().size()));
  EXPECT_EQ(meta["object_count"].as_int64(), r.ObjectCount);
  const json::object& counts = meta["counts_by_type"].as_object();
  EXPECT_EQ(counts.at("schema").as_int64(), 5);  // public, sales, Sales, .., extensions
  EXPECT_EQ(counts.at("extension").as_int64(), 2);
  EXPECT_EQ(counts.at("aggregate").as_int64(), 4);
  // Columns are not counted as objects of their own, so their type must be absent from the map,
  // not present with a zero.
  EXPECT_EQ(counts.count("column"), 0u);

  // Every object has its file, and every file its object.
  auto m = manager_->Meta(key_);
  // Two layers are tested: the call succeeded, and it found metadata to return. Every later use of
  // **m relies on both.
  ASSERT_TRUE(m && *m);
  std::vector<std::string> paths;
  for (const auto& o : (*m)->Objects) {
    paths.push_back(o.Path);
    // Schema entries are exempt from the OID check; for every other type a zero OID is an error.
    if (o.Type != "schema") {
      EXPECT_NE(o.OID, 0u) << o.Path;
    }
  }
  // The comparison with Walk is by position, so both lists must be sorted. Since it is an exact
  // match, it catches a file without an entry, an entry without a file, and two entries that share
  // one path.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(Walk(Cur()), paths);

  // Some of these paths show how clashes are settled. A second name that maps to a_b.sql becomes
  // a_b.2.sql, and the schema called extensions moves to extensions.2 because the plain directory
  // holds the extension files. The schema called .. is written as __.
  for (const char* p : {"public/schema.sql", "public/tables/orders.sql",
                        "public/tables/a_b.sql", "public/tables/a_b.2.sql", "public/tables/con_.sql",
                        "public/tables/empty_t.sql", "public/views/order_totals.sql",
                        "public/materialized_views/mv.sql", "public/sequences/counter.sql",
                        "public/functions/add_item(integer, text).sql", "public/procedures/proc(integer).sql",
                        "public/triggers/orders.audit.sql", "public/triggers/parted.ptrg.sql",
                        "public/policies/customers.own.sql", "public/rules/noins.sql",
                        "public/constraints/orders.Odd Name.sql", "public/indexes/orders_pkey.sql",
                        "public/types/pair.sql", "public/enums/mood.sql", "public/ranges/floatrange.sql",
                        "public/domains/posint.sql", "public/aggregates/mysum(integer).sql", "Sales/tables/Orders.sql",
                        "extensions/pg_trgm.sql", "extensions/hstore.sql", "__/tables/evil.sql",
                        "extensions.2/tables/t.sql", "extensions.2/schema.sql"})
    EXPECT_TRUE(Find(**m, p)) << p;
  // Schemas Sales and sales get a directory each: the first in byte order
  // keeps the plain name.
  const std::string lowerSales = "sales-" + ShortHash("sales");
  // Uppercase S (0x53) sorts before lowercase s (0x73), so Sales keeps the plain directory and
  // sales takes the hash. Without the suffix the two would merge on a file system that ignores
  // case.
  const Object* s1 = Find(**m, lowerSales + "/schema.sql");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Name, "sales");
  // In one directory, names that differ in case only: the first in byte
  // order keeps its name, the other gets a hash.
  EXPECT_EQ(Find(**m, lowerSales + "/tables/Orders.sql")->Name, "Orders");
  EXPECT_EQ(Find(**m, lowerSales + "/tables/orders-" + ShortHash("orders") + ".sql")->Name, "orders");
  EXPECT_EQ(Find(**m, "Sales/schema.sql")->Name, "Sales");
  // A trigger's file name starts with its table, since trigger names are unique only within a
  // table. Name holds the bare trigger name and Table the other half.
  const Object* trg = Find(**m, "public/triggers/orders.audit.sql");
  ASSERT_TRUE(trg);
  EXPECT_EQ(trg->Name, "audit");
  EXPECT_EQ(trg->Table, "orders");
  // For a sequence, Table names the table whose column owns it.
  const Object* seq = Find(**m, "public/sequences/customers_id_seq.sql");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->Table, "customers");
}

TEST_F(SnapDB, NamesNeverLeaveTheTree) {
  Sql(kFixtureSQL);
  // These names hold separators and dot components that would climb out of the tree if used as
  // paths unchanged. The function name is 63 bytes, the longest PostgreSQL keeps by default, and
  // twenty parameters push its signature past the file name limit.
  Sql(R"sql(create schema "."; create table ".".dot (x int);
            create schema "../../x"; create table "../../x"."../y" (x int);
            create table public."pg_x/../../z" (x int);
            create function public.)sql" + std::string(63, 'l') + "(" + Args(20) + R"sql() returns int
              language sql return 1;)sql");
  MustBuild();
  // Under the key directory: only the tree, its metadata and the check summary.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(manager_->Dir(key_))) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"_check.json", "_meta.json", "current"}));
  // The two extra files are _check.json and _meta.json. Counting from the schema directory rather
  // than the key directory also catches a file that climbed one or two levels up.
  EXPECT_EQ(Walk(tmp_ / "schema").size(), Walk(Cur()).size() + 2);
  // Components are compared whole, so a name such as .._.._x is fine: it only begins with dots and
  // cannot move up a level.
  for (const auto& p : Walk(Cur())) {
    for (const auto& part : fs::path(p)) {
      EXPECT_NE(part.string(), "..") << p;
      EXPECT_NE(part.string(), ".") << p;
    }
  }
  // Names made only of dots have the dots replaced, so .. becomes __ and . becomes _. In other
  // names only the slash is replaced: ../../x becomes .._.._x.
  EXPECT_TRUE(fs::exists(Cur() + "/__/tables/evil.sql"));
  EXPECT_TRUE(fs::exists(Cur() + "/_/tables/dot.sql"));
  EXPECT_TRUE(fs::exists(Cur() + "/.._.._x/tables/.._y.sql"));
  EXPECT_TRUE(fs::exists(Cur() + "/public/tables/pg_x_.._.._z.sql"));
  // A routine name past 160 bytes is cut to 120 and a hash.
  std::string longName = std::string(63, 'l') + "(" + Types(20) + ")";
  // The signature is 63 + 2 + 20 * 7 + 19 * 2 = 243 bytes, over the limit of 160. The hash is
  // taken of the whole signature, not of the cut part, so long overloads with the same first 120
  // bytes still get different files.
  EXPECT_TRUE(fs::exists(Cur() + "/public/functions/" + longName.substr(0, 120) + "-" + ShortHash(longName) + ".sql"));
}

TEST_F(SnapDB, FingerprintDecidesRebuild) {
  Sql(kFixtureSQL);
  auto first = MustBuild();
  ASSERT_TRUE(first.Changed);
  ino_t ordersIno = Inode(Cur() + "/public/tables/orders.sql");

  // Autovacuum may touch pg_class between two checks (which rightly counts
  // as a change); an unchanged catalogue must give an unchanged answer.
  schemasnap::Result again;
  // Each build that did change something becomes the new first, so the checks below compare with
  // the build that really wrote the current tree. Five changed answers in a row fail the test.
  for (int i = 0; i < 5; ++i) {
    again = MustBuild();
    if (!again.Changed) break;
    first = again;
  }
  ASSERT_FALSE(again.Changed);
  // An unchanged answer repeats the stored snapshot's own figures; only the check time and check
  // duration belong to the new call.
  EXPECT_EQ(again.GeneratedAt, first.GeneratedAt);
  EXPECT_EQ(again.DurationMS, first.DurationMS);
  EXPECT_EQ(again.ObjectCount, first.ObjectCount);
  EXPECT_GE(again.CheckedAt, first.GeneratedAt);
  auto stamp = manager_->LastCheck(key_);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->at, again.CheckedAt);
  EXPECT_EQ(stamp->durMS, again.CheckDurationMS);
  // Read after the loop, so the comparison below starts from the tree the last of those builds
  // left.
  ordersIno = Inode(Cur() + "/public/tables/orders.sql");

  // A change of one table rebuilds; other files stay the same inode.
  ino_t customersIno = Inode(Cur() + "/public/tables/customers.sql");
  Sql("alter table public.orders add column extra int");
  auto changed = MustBuild();
  EXPECT_TRUE(changed.Changed);
  // The rebuild keeps the existing file where the text is the same, even though the tree was built
  // anew. A changed file gets a new inode, so it is replaced and not overwritten in place.
  EXPECT_EQ(Inode(Cur() + "/public/tables/customers.sql"), customersIno);
  EXPECT_NE(Inode(Cur() + "/public/tables/orders.sql"), ordersIno);
  EXPECT_NE(File("public/tables/orders.sql").find("extra integer"), std::string::npos);
  auto m = manager_->Meta(key_);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->GeneratedAt, changed.GeneratedAt);

  // A comment moves the fingerprint too.
  Sql("comment on view public.order_totals is 'totals'");
  // COMMENT ON writes to pg_description and leaves the view's pg_class row alone, so a fingerprint
  // taken from pg_class only would miss it.
  auto commented = MustBuild();
  EXPECT_TRUE(commented.Changed);
  EXPECT_NE(File("public/views/order_totals.sql").find("COMMENT ON VIEW public.order_totals IS 'totals';"),
            std::string::npos);

  // Force rebuilds whatever the fingerprint says.
  EXPECT_TRUE(MustBuild(true).Changed);

  // A current tree deleted by hand is rebuilt.
  fs::remove_all(Cur());
  // The test changed nothing in the database since the forced build, so the missing directory must
  // be reason enough to build.
  EXPECT_TRUE(MustBuild().Changed);
  EXPECT_TRUE(fs::exists(Cur() + "/public/tables/orders.sql"));
}

TEST_F(SnapDB, EqualParametersShareOneSnapshot) {
  Sql("create table public.t (x int)");
  MustBuild();
  config::Connection other = conn_;
  other.ID = "disc:.env#DATABASE_URL";
  other.Name = "another name";
  other.Password = "irrelevant";
  // ID, Name and Password stay out of the key, so a saved connection and a discovered one to the
  // same database meet in one directory.
  EXPECT_EQ(Manager::Key(other), key_);
  schemasnap::Result r;
  // Retried because background work on the catalogue can make one check report a change. A
  // separate snapshot would also settle after its first build, so it is the Dir check below that
  // proves the sharing.
  for (int i = 0; i < 5; ++i) {
    auto b = manager_->Build(base::Context(), engine_, false, other);
    ASSERT_TRUE(b) << b.error().Message();
    r = *b;
    if (!r.Changed) break;
  }
  EXPECT_FALSE(r.Changed);
  EXPECT_EQ(r.Dir, Cur());
}

TEST_F(SnapDB, EmptyDatabase) {
  auto r = MustBuild();
  EXPECT_TRUE(r.Changed);
  // The public schema exists here, as other tests create tables in it straight away, but while it
  // is empty it is not listed as an object.
  EXPECT_EQ(r.ObjectCount, 0);
  // The directory is made even with nothing to put in it, so an empty snapshot differs from none
  // at all.
  EXPECT_TRUE(fs::is_directory(Cur()));
  EXPECT_TRUE(Walk(Cur()).empty());
  json::object meta = json::parse(ReadText(manager_->Dir(key_) + "/_meta.json")).as_object();
  EXPECT_EQ(meta["object_count"].as_int64(), 0);
  EXPECT_TRUE(meta["objects"].as_array().empty());
}

TEST_F(SnapDB, FailedConnectKeepsThePreviousSnapshot) {
  Sql("create table public.t (x int)");
  MustBuild();
  std::string before = ReadText(manager_->Dir(key_) + "/_meta.json");
  // This makes the database differ from the snapshot, so a build that went through after all would
  // show up as u.sql.
  Sql("create table public.u (x int)");
  // A connection that cannot be made (the caller went away), for the same key.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  // Forced, so an unchanged fingerprint cannot end the call early; the build has to fail on the
  // cancelled context.
  auto r = manager_->Build(ctx, engine_, true, conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(ReadText(manager_->Dir(key_) + "/_meta.json"), before);
  EXPECT_TRUE(fs::exists(Cur() + "/public/tables/t.sql"));
  EXPECT_FALSE(fs::exists(Cur() + "/public/tables/u.sql"));
  // The exact listing also shows that the failed build left no half-written tree beside the
  // current one.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(manager_->Dir(key_))) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"_check.json", "_meta.json", "current"}));

  // A user that does not exist: the connect error comes back as it is.
  config::Connection bad = conn_;
  bad.User = "no_such_user_" + db::NewID().substr(0, 6);
  auto r2 = manager_->Build(base::Context(), engine_, false, bad);
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find(bad.User), std::string::npos) << r2.error().Message();
  // This can hold only because User is part of the key: under key_ itself a current tree does
  // exist.
  EXPECT_FALSE(fs::exists(manager_->Dir(Manager::Key(bad)) + "/current"));
}

TEST_F(SnapDB, DDLTexts) {
  Sql(kFixtureSQL);
  MustBuild();
  EXPECT_EQ(File("extensions/hstore.sql"), "CREATE EXTENSION hstore WITH SCHEMA pg_catalog;");
  EXPECT_EQ(File("extensions/pg_trgm.sql"), "CREATE EXTENSION pg_trgm;");
  EXPECT_EQ(File("public/tables/empty_t.sql"), "CREATE TABLE public.empty_t ();");
  EXPECT_EQ(File("public/schema.sql"),
            "CREATE SCHEMA public;\n\nCOMMENT ON SCHEMA public IS 'standard public schema';");
  EXPECT_EQ(File("__/schema.sql"), "CREATE SCHEMA \"..\";");

  std::string customers = File("public/tables/customers.sql");
  EXPECT_NE(customers.find("COMMENT ON COLUMN public.customers.name IS E'it\\'s a \\\\ name';"), std::string::npos)
      << customers;
  EXPECT_NE(customers.find("COMMENT ON TABLE public.customers IS 'People who buy';"), std::string::npos);
  EXPECT_NE(customers.find("ALTER TABLE public.customers ENABLE ROW LEVEL SECURITY;"), std::string::npos);
  EXPECT_NE(customers.find("ALTER SEQUENCE public.customers_id_seq OWNED BY public.customers.id;"),
            std::string::npos);
  EXPECT_NE(customers.find("CREATE POLICY own ON public.customers"), std::string::npos);
  // The index behind a constraint is its own object, not an extra statement.
  EXPECT_EQ(customers.find("CREATE UNIQUE INDEX customers_pkey"), std::string::npos);
  EXPECT_EQ(File("public/indexes/customers_pkey.sql"),
            "CREATE UNIQUE INDEX customers_pkey ON public.customers USING btree (id);");

  std::string orders = File("public/tables/orders.sql");
  EXPECT_NE(orders.find("    id bigint NOT NULL GENERATED ALWAYS AS IDENTITY (SEQUENCE NAME public.orders_id_seq INCREMENT 1 START 1"), std::string::npos)
      << orders;
  // Expressions come out as the server prints them, with its own parentheses and casts, not as
  // they were typed.
  EXPECT_NE(orders.find("doubled numeric GENERATED ALWAYS AS ((total * (2)::numeric)) STORED"), std::string::npos);
  EXPECT_NE(orders.find("note text COLLATE pg_catalog.\"C\""), std::string::npos);
  // An index that backs no constraint does belong in the table's file, unlike customers_pkey
  // above.
  EXPECT_NE(orders.find("CREATE INDEX orders_note_idx ON public.orders USING btree (note);"), std::string::npos);
  EXPECT_NE(orders.find("ALTER TABLE public.orders DISABLE TRIGGER audit;"), std::string::npos);
  // Constraint names are quoted like any identifier.
  EXPECT_NE(orders.find("    CONSTRAINT \"Odd Name\" CHECK ((id > 0))"), std::string::npos);
  EXPECT_EQ(File("public/constraints/orders.Odd Name.sql"),
            "ALTER TABLE ONLY public.orders ADD CONSTRAINT \"Odd Name\" CHECK ((id > 0));");

  // The partitioned table's trigger is listed once, on the parent.
  auto m = manager_->Meta(key_);
  ASSERT_TRUE(m && *m);
  int ptrg = 0;
  // PostgreSQL clones a partitioned table's row trigger onto each partition under the same name,
  // so listing pg_trigger unfiltered would count ptrg more than once. Each comparison adds 0 or 1.
  for (const auto& o : (*m)->Objects) ptrg += o.Type == "trigger" && o.Name == "ptrg";
  EXPECT_EQ(ptrg, 1);
  EXPECT_EQ(File("public/tables/parted_1.sql"),
            "CREATE TABLE public.parted_1 PARTITION OF public.parted FOR VALUES FROM (0) TO (100);");

  // The body contains both $$ and $_$, and either would end the quoted text too early, so the
  // delimiter grows to $__$. Bodies without such text keep the plain $$, as add_item shows.
  EXPECT_EQ(File("public/functions/weird().sql"),
            "CREATE FUNCTION public.weird()\nRETURNS text\nLANGUAGE sql\nAS\n$__$ select '$$ and $_$'::text $__$;");
  EXPECT_EQ(File("public/functions/add_item(integer, text).sql"),
            "CREATE FUNCTION public.add_item(\n    a integer,\n    b text = 'x'::text\n)\nRETURNS integer\n"
            "LANGUAGE plpgsql\nSTABLE\nAS\n$$ begin return a + length(b); end $$;");
  EXPECT_EQ(File("public/functions/trg_fn().sql"),
            "CREATE FUNCTION public.trg_fn()\nRETURNS trigger\nLANGUAGE plpgsql\nSECURITY DEFINER\n"
            "SET search_path TO public\nSET work_mem TO '64kB'\nAS\n$$ begin return new; end $$;");
  EXPECT_EQ(File("public/enums/mood.sql"),
            "CREATE TYPE public.mood AS ENUM (\n    'happy',\n    'sad',\n    E'it\\'s ok'\n);");
  EXPECT_EQ(File("public/sequences/counter.sql"),
            "CREATE SEQUENCE public.counter\n    AS integer\n    START WITH 5\n    INCREMENT BY 2\n    MINVALUE 1\n"
            "    MAXVALUE 2147483647\n    CACHE 1\n    NO CYCLE;");
}

// The written DDL must mean what the catalogue says: run the routine and
// type files in a scratch database and compare the server's own view.
TEST_F(SnapDB, RoutineAndTypeFilesRecreateTheSameObjects) {
  Sql(kFixtureSQL);
  // The server stores one quote and one backslash: the doubled quote is SQL's, and the four
  // backslashes are two to SQL and one in the value.
  Sql("comment on column public.orders.note is E'quote '' and backslash \\\\ here'");
  MustBuild();
  config::Connection scratch = admin_;
  std::string scratchDb = "snap_x_" + db::NewID().substr(0, 10);
  ASSERT_TRUE(Run(admin_, "create database " + scratchDb));
  scratch.Database = scratchDb;
  // The destructor runs on every way out, including the early return of a failed ASSERT. It is set
  // up only after the database was created, and force ends sessions that are still connected.
  struct Defer {
    std::function<void()> fn;
    ~Defer() { fn(); }
  } drop{[&] { (void)Run(admin_, "drop database if exists " + scratchDb + " with (force)"); }};

  // The files run in this order. Types come first because a routine cannot be created while a type
  // in its signature is missing.
  for (const char* f : {"public/types/pair.sql", "public/enums/mood.sql", "public/ranges/floatrange.sql",
                        "public/domains/posint.sql", "public/sequences/counter.sql",
                        "public/functions/add_item(integer, text).sql", "public/functions/weird().sql",
                        "public/functions/std(integer).sql", "public/functions/tf(integer).sql",
                        "public/functions/outf(integer).sql", "public/procedures/proc(integer).sql",
                        "public/functions/trg_fn().sql", "public/aggregates/mysum(integer).sql",
                        "public/aggregates/cnt(text).sql", "public/functions/vsum(integer[]).sql"}) {
    auto st = Run(scratch, File(f));
    EXPECT_TRUE(st) << f << ": " << (st ? "" : st.error().Message()) << "\n" << File(f);
  }
  // One text line for each routine, sorted with collation C so that both databases agree on the
  // order. The coalesce matters: a routine without SET options has a null proconfig, which would
  // turn its whole line null. C and internal functions are left out, but aggregates must be let
  // back in, as the catalogue records them under the internal language.
  const std::string sig =
      "select string_agg(p.proname || '(' || pg_get_function_arguments(p.oid) || ') ' || "
      "pg_get_function_result(p.oid) || ' ' || p.proretset || ' ' || p.provolatile::text || ' ' || "
      "coalesce(array_to_string(p.proconfig, ','), ''), E'\\n' "
      "order by p.proname, pg_get_function_arguments(p.oid) collate \"C\") "
      "from pg_proc p join pg_language l on l.oid = p.prolang "
      "where p.pronamespace = 'public'::regnamespace and p.proname <> 'twice' "
      "and (l.lanname not in ('c', 'internal') or p.prokind = 'a')";
  EXPECT_EQ(Scalar(scratch, sig), Scalar(conn_, sig));
  // Every table also has a composite row type, so the last condition keeps only those made with
  // CREATE TYPE (relkind c). The left join keeps types that have no check constraint.
  const std::string types =
      "select string_agg(format_type(t.oid, null) || ' ' || t.typtype::text || ' ' || "
      "coalesce(pg_get_constraintdef(c.oid), ''), ',' order by t.typname) "
      "from pg_type t left join pg_constraint c on c.contypid = t.oid "
      "where t.typnamespace = 'public'::regnamespace and t.typtype in ('e', 'r', 'd', 'c') "
      "and (t.typtype <> 'c' or t.typrelid in (select oid from pg_class where relkind = 'c'))";
  EXPECT_EQ(Scalar(scratch, types), Scalar(conn_, types));
  EXPECT_EQ(Scalar(scratch, "select string_agg(enumlabel, ',' order by enumsortorder) from pg_enum"),
            "happy,sad,it's ok");
  // A comment written as an escape string reads back as the same text.
  std::string orders = File("public/tables/orders.sql");
  std::string comment;
  // The pattern takes the single COMMENT line out of the table's file, so the rest of the orders
  // definition need not run in the scratch database.
  ASSERT_TRUE(RE2::PartialMatch(orders, R"((COMMENT ON COLUMN public\.orders\.note IS [^\n]*;))", &comment)) << orders;
  ASSERT_TRUE(Run(scratch, "create table public.orders (note text); " + comment));
  EXPECT_EQ(Scalar(scratch, "select col_description('public.orders'::regclass, 1)"), "quote ' and backslash \\ here");
}

}  // namespace
}  // namespace quelt::schemasnap::testing
