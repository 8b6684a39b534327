import { describe, expect, test } from 'vitest';
import { completionEntries, narrowEntries, openQuoteStart, type CompletionMap, type CompletionWords } from './completion';
import { completionMapFromSchema, type SchemaTree } from './schemaMap';
import { scanStatement } from './statement';

const tree: SchemaTree[] = [
  {
    name: 'public',
    tables: [
      { name: 'users', columns: [{ name: 'id' }, { name: 'email' }] },
      { name: 'orders', columns: [{ name: 'id' }, { name: 'user_id' }, { name: 'total' }] },
      { name: 'Mixed', columns: [{ name: 'Col' }] },
    ],
  },
  { name: 'sales', tables: [{ name: 'invoices', columns: [{ name: 'number' }, { name: 'amount' }] }] },
];
const map = completionMapFromSchema(tree);
const words: CompletionWords = { keywords: ['select', 'from'], functions: ['count', 'now'] };

/** The labels offered with the cursor at "|" in the text. */
function labels(text: string, m: CompletionMap = map): string[] {
  const at = text.indexOf('|');
  const before = text.slice(0, at);
  const lineBefore = before.slice(before.lastIndexOf('\n') + 1);
  return completionEntries(m, words, { lineBefore, textBefore: before, textAfter: text.slice(at + 1) }).map((e) => e.label);
}

describe('the completion map', () => {
  test('schemas hold their tables, and the tables of public are also at the top', () => {
    expect(Object.keys(map)).toEqual(['public', 'sales', 'users', 'orders', 'Mixed']);
    expect(map.users).toEqual(['id', 'email']);
    expect((map.sales as Record<string, string[]>).invoices).toEqual(['number', 'amount']);
  });

  test('is built once per tree, and an empty or missing tree gives an empty map', () => {
    expect(completionMapFromSchema(tree)).toBe(map);
    expect(Object.keys(completionMapFromSchema([]))).toEqual([]);
    expect(Object.keys(completionMapFromSchema(undefined))).toEqual([]);
  });

  test('names that are also object properties are plain names', () => {
    const odd = completionMapFromSchema([
      { name: 'public', tables: [{ name: '__proto__', columns: [{ name: 'a' }] }, { name: 'constructor', columns: [{ name: 'b' }] }] },
    ]);
    expect(Object.keys(odd)).toEqual(['public', '__proto__', 'constructor']);
    expect(labels('select __proto__.|', odd)).toEqual(['a']);
    expect(labels('select constructor.|', odd)).toEqual(['b']);
    expect(labels('select toString.|', odd)).toEqual([]);
  });

  test('a public table named like a schema leaves the schema in place', () => {
    const m = completionMapFromSchema([
      { name: 'public', tables: [{ name: 'sales', columns: [{ name: 'x' }] }] },
      { name: 'sales', tables: [{ name: 't', columns: [] }] },
    ]);
    expect(labels('select sales.|', m)).toEqual(['t']);
    expect(labels('select public.sales.|', m)).toEqual(['x']);
  });
});

describe('qualified names', () => {
  test.each([
    ['select public.|', ['users', 'orders', 'Mixed']],
    ['select public.users.|', ['id', 'email']],
    ['select public . users . em|', ['id', 'email']],
    ['select users.|', ['id', 'email']],
    ['select sales.|', ['invoices']],
    ['select sales.invoices.|', ['number', 'amount']],
    ['select nowhere.|', []],
    ['select sales.nowhere.|', []],
    ['select nowhere.users.|', []],
    ['select USERS.|', ['id', 'email']],
    ['select "Mixed".|', ['Col']],
    ['select mixed.|', ['Col']],
    ['select "mixed".|', []],
  ])('%s', (text, want) => expect(labels(text)).toEqual(want));

  test('columns and tables after a dot are in group 0', () => {
    const e = completionEntries(map, words, { lineBefore: 'select users.' });
    expect(e.map((x) => [x.label, x.kind, x.sortText])).toEqual([
      ['id', 'field', '0id'],
      ['email', 'field', '0email'],
    ]);
  });
});

describe('inserted names are SQL that names the object', () => {
  // name, what is inserted (quote_ident's rule).
  const names: [string, string][] = [
    ['plain_name', 'plain_name'],
    ['Mixed Case', '"Mixed Case"'],
    ['Order Lines', '"Order Lines"'],
    ['order', '"order"'],
    ['select', '"select"'],
    ['"select"', '"""select"""'],
    ['1abc', '"1abc"'],
    ['abc1', 'abc1'],
    ['a"b', '"a""b"'],
    ['ümlaut', '"ümlaut"'],
    ['_x', '_x'],
    ['a$b', '"a$b"'],
    ['left', '"left"'],
    ['integer', '"integer"'],
    // Unreserved key words stay bare, as quote_ident leaves them.
    ['name', 'name'],
    ['comment', 'comment'],
  ];
  const odd = completionMapFromSchema([
    { name: 'public', tables: names.map(([n]) => ({ name: n, columns: names.map(([c]) => ({ name: c })) })) },
    { name: 'Mixed Case', tables: [{ name: 'Order Lines', columns: [{ name: 'Line No' }, { name: 'qty' }] }] },
  ]);
  const inserted = (lineBefore: string) => completionEntries(odd, words, { lineBefore }).map((e) => [e.label, e.insertText ?? e.label]);

  test.each(names)('%s is inserted as %s, and listed as itself', (name, sql) => {
    expect(inserted('select * from ').find(([label]) => label === name)).toEqual([name, sql]);
  });

  test('columns after a table, tables after a schema, and quoted qualifiers', () => {
    expect(inserted('select "1abc".')).toEqual(names);
    expect(inserted('select "Mixed Case".')).toEqual([['Order Lines', '"Order Lines"']]);
    expect(inserted('select "Mixed Case"."Order Lines".')).toEqual([
      ['Line No', '"Line No"'],
      ['qty', 'qty'],
    ]);
    // A quoted name being typed after the dot still completes what the qualifier holds.
    expect(inserted('select "Mixed Case"."Ord')).toEqual([['Order Lines', '"Order Lines"']]);
  });

  test('key words and functions are inserted as listed', () => {
    const e = completionEntries(completionMapFromSchema([]), words, { lineBefore: 'sel' });
    expect(e.every((x) => x.insertText === undefined)).toBe(true);
  });

  test.each([
    ['select "Mix', 7],
    ['select "Mixed C', 7],
    ['select "Mixed Case"."Or', 20],
    ['select "a""b', 7],
    ['select "Mixed Case".', -1],
    [`select '"x`, -1],
    [`select 'it''s' || "Mi`, 18],
    ['select 1 -- "x', -1],
    ['select "a-- b', 7],
  ])('an opened quoted name in %s starts at %i', (line, at) => expect(openQuoteStart(line)).toBe(at));
});

describe('aliases and the statement around the cursor', () => {
  test.each([
    ['select u.| from users u', ['id', 'email']],
    ['select o.to| from public.orders as o join users u on u.id = o.user_id', ['id', 'user_id', 'total']],
    ['select i.| from sales.invoices i', ['number', 'amount']],
    ['select invoices.| from sales.invoices', ['number', 'amount']],
    ['select a.|, b.x from users a, orders b', ['id', 'email']],
    ['select b.| from users a, orders b', ['id', 'user_id', 'total']],
    ['update orders o set o.| = 1', ['id', 'user_id', 'total']],
    // The alias of another statement does not count.
    ['select * from users u;\nselect u.| from orders', []],
    // An alias shadows a table of the same name, as in SQL.
    ['select users.| from orders users', ['id', 'user_id', 'total']],
    // A FROM function binds no table.
    ['select g.| from generate_series(1, 3) g', []],
    // Aliases inside comments and strings are not aliases.
    ["select q.| from users /* orders q */ where x = 'from orders q'", []],
  ])('%s', (text, want) => expect(labels(text)).toEqual(want));

  test('the scanner reads lists, joins, quoted names and stops at key words', () => {
    const b = scanStatement('select * from sales."Invoices" AS "I", users where ', 'x join orders o on true');
    expect(Object.fromEntries(b)).toEqual({
      Invoices: { schema: 'sales', table: 'Invoices' },
      I: { schema: 'sales', table: 'Invoices' },
      users: { table: 'users' },
      orders: { table: 'orders' },
      o: { table: 'orders' },
    });
  });
});

describe('unqualified completion', () => {
  test('with an empty map: key words (group 1) before functions (group 2)', () => {
    const e = completionEntries(completionMapFromSchema([]), words, { lineBefore: 'sel' });
    expect(e.map((x) => [x.label, x.kind, x.sortText])).toEqual([
      ['select', 'keyword', '1select'],
      ['from', 'keyword', '1from'],
      ['count', 'function', '2count'],
      ['now', 'function', '2now'],
    ]);
  });

  test('after FROM: schemas and tables first, then words; no columns', () => {
    const e = completionEntries(map, words, { lineBefore: 'select * from us', textBefore: 'select * from us', textAfter: '' });
    expect(e.map((x) => [x.label, x.kind, x.sortText[0]])).toEqual([
      ['public', 'module', '0'],
      ['sales', 'module', '0'],
      ['users', 'class', '0'],
      ['orders', 'class', '0'],
      ['Mixed', 'class', '0'],
      ['select', 'keyword', '1'],
      ['from', 'keyword', '1'],
      ['count', 'function', '2'],
      ['now', 'function', '2'],
    ]);
  });

  test("in a select list: the statement's columns join the schema objects, once each", () => {
    const got = labels('select to| from orders o join users u on true');
    expect(got.slice(0, 5)).toEqual(['public', 'sales', 'users', 'orders', 'Mixed']);
    expect(got.slice(5, 9)).toEqual(['id', 'user_id', 'total', 'email']);
    expect(got.slice(9)).toEqual(['select', 'from', 'count', 'now']);
  });

  test('a schema of 10,000 tables is indexed once, not at every request', () => {
    const big: SchemaTree[] = [
      {
        name: 'public',
        tables: Array.from({ length: 10_000 }, (_, i) => ({ name: `t${i}`, columns: Array.from({ length: 10 }, (_, c) => ({ name: `c${c}` })) })),
      },
    ];
    const m = completionMapFromSchema(big);
    const first = completionEntries(m, words, { lineBefore: 'select ' });
    expect(first).toHaveLength(10_001 + 4);
    // The second request reuses the prepared top-level entries.
    const second = completionEntries(m, words, { lineBefore: 'select x' });
    expect(second[1]).toBe(first[1]);
    expect(labels('select t9999.|', m)).toHaveLength(10);
  });
});

describe('narrowing a large schema', () => {
  const entry = (label: string, group = '0') => ({ label, kind: 'class' as const, sortText: `${group}${label}` });

  test('a list within the limit is left alone and complete', () => {
    const list = [entry('b'), entry('a'), entry('select', '1')];
    expect(narrowEntries(list, 'zz', 2)).toEqual({ entries: list, incomplete: false });
  });

  test('over the limit: only names that can match, best first, and the list asks again', () => {
    const list = [entry('orders_archive'), entry('user_orders'), entry('o_r_d'), entry('orders'), entry('items'), entry('order', '1'), entry('now', '2')];
    const r = narrowEntries(list, 'ORD', 3);
    expect(r.incomplete).toBe(true);
    // Names starting with the text, then holding it, then holding its letters; in schema order within each.
    expect(r.entries.map((e) => e.label)).toEqual(['orders_archive', 'orders', 'user_orders', 'order']);
    expect(narrowEntries(list, 'ord', 5)).toEqual({ entries: list, incomplete: false });
  });

  test('10,000 tables: the first letter keeps the best 500 and the words that can match', () => {
    const m = completionMapFromSchema([{ name: 'public', tables: Array.from({ length: 10_000 }, (_, i) => ({ name: `t${i}`, columns: [] })) }]);
    const all = completionEntries(m, words, { lineBefore: 'select * from t' });
    const r = narrowEntries(all, 't');
    expect(r.incomplete).toBe(true);
    // The words that cannot match "t" (from, now) are left out too.
    expect(r.entries).toHaveLength(500 + 2);
    expect(r.entries.slice(0, 3).map((e) => e.label)).toEqual(['t0', 't1', 't2']);
    expect(narrowEntries(all, 't9999').entries.map((e) => e.label)).toEqual(['t9999']);
    expect(narrowEntries(all, '').entries).toHaveLength(500 + 4);
  });
});
