import { describe, expect, it } from 'vitest';
import { displayRows, type RowOptions } from './rows';
import { schemaOrder, snapshotLabel } from './schema';
import { narrows, SchemaTree } from './schemaTree';
import { baseName, buildTree, byName, filterTree, type FileEntry, type TreeNode } from './tree';

// A listing in the server's walk order: folders before what they hold, an
// empty folder, names whose locale order differs from their byte order, and
// files of folders whose paths are as long as the one before.
const listing: FileEntry[] = [
  { path: 'public', dir: true },
  { path: 'public/tables', dir: true },
  { path: 'public/tables/Zeta.sql' },
  { path: 'public/tables/alpha.sql' },
  { path: 'public/tables/t_1.sql' },
  { path: 'public/tables/t1.sql' },
  { path: 'public/indexes', dir: true },
  { path: 'public/indexes/alpha_idx.sql' },
  { path: 'public/constraints/alpha.alpha_pkey.sql' },
  { path: 'public/views', dir: true },
  { path: 'public/schema.sql' },
  { path: 'Sales/functions/order_total.sql' },
  { path: 'Sales/schema.sql' },
  { path: 'audit/tables/log.sql' },
  { path: 'audit/rules/log.keep.sql' },
  { path: 'audit/views/recent.sql' },
  { path: 'audit/old', dir: true },
  { path: 'extensions/pgcrypto.sql' },
  { path: 'extensions/citext.sql' },
];

const opts = (o: Partial<RowOptions>): RowOptions => ({
  schema: true,
  isExpanded: () => true,
  draft: null,
  depsOpen: new Set(),
  deps: { deps: {}, usedBy: {} },
  ...o,
});
const brief = (tree: TreeNode, o: Partial<RowOptions>) => displayRows(tree, opts(o)).map((r) => `${r.key}@${r.depth}^${r.parent}:${r.label}`);
const sorted = () => buildTree(listing, { showEmpty: false, order: schemaOrder(byName) });

describe('SchemaTree', () => {
  it.each([
    ['everything open', () => true],
    ['nothing open', () => false],
    ['one schema and its tables', (p: string) => p === 'public' || p === 'public/tables'],
    ['a folder inside a closed one', (p: string) => p === 'public/tables'],
  ])('shows the rows of the sorted tree: %s', (_, isExpanded) => {
    const t = new SchemaTree(listing);
    expect(brief(t.root, { isExpanded, children: t.children })).toEqual(brief(sorted(), { isExpanded }));
    expect(t.fileCount).toBe(listing.filter((e) => !e.dir).length);
  });

  it.each([
    ['everything open', () => true],
    ['one folder open', (p: string) => p === 'a'],
  ])('counts and shows files listed apart from their folder and at the top: %s', (_, isExpanded) => {
    // Files of a folder before and after those of its sub-folder, a folder
    // with files only below it, an empty folder, and a file outside any folder.
    const scattered: FileEntry[] = [
      { path: 'a/x.sql', size: 3 },
      { path: 'a/b/y.sql', size: 4 },
      { path: 'a/z.sql' },
      { path: 'c/d/e/f.sql' },
      { path: 'c/empty', dir: true },
      { path: 'a/b/w.sql' },
      { path: 'top.sql', size: 9 },
    ];
    const t = new SchemaTree(scattered);
    const want = buildTree(scattered, { showEmpty: false, order: schemaOrder(byName) });
    expect(brief(t.root, { isExpanded, children: t.children })).toEqual(brief(want, { isExpanded }));
    expect(t.fileCount).toBe(6);
    const size = (path: string) => scattered.find((e) => e.path === path)!.size ?? 0;
    const wantFiles = displayRows(want, opts({})).filter((r) => !r.isDir);
    expect(t.files().map((n) => [n.path, n.name, n.size])).toEqual(wantFiles.map((r) => [r.path, baseName(r.path), size(r.path)]));
    expect(t.keep(t.files().filter((n) => n.path.startsWith('c/'))).children.map((c) => c.path)).toEqual(['c']);
  });

  it('orders what was not shown while idle without changing what is shown', () => {
    const t = new SchemaTree(listing);
    const open = (p: string) => p === 'public';
    const before = brief(t.root, { isExpanded: open, children: t.children });
    let slices = 0;
    for (let k = 0; !t.orderSome(() => slices++ % 2 === 0); k++) expect(k).toBeLessThan(100);
    expect(brief(t.root, { isExpanded: open, children: t.children })).toEqual(before);
    expect(brief(t.root, { children: t.children })).toEqual(brief(sorted(), {}));
  });

  it.each([
    ['no file', () => false],
    ['every file', () => true],
    ['files of one schema', (p: string) => p.startsWith('public/')],
    ['a find text', (p: string) => /alpha/i.test(snapshotLabel(p))],
  ])('keeps the files a filter picks as the filtered tree does: %s', (_, pick) => {
    const t = new SchemaTree(listing);
    const kept = t.files().filter((n) => pick(n.path));
    expect(brief(t.keep(kept), {})).toEqual(brief(filterTree(sorted(), pick), {}));
    expect(t.files().map((n) => t.label(n))).toEqual(t.files().map((n) => snapshotLabel(n.path)));
  });
});

describe('narrows', () => {
  const q = (text: string, o: Partial<{ matchCase: boolean; wholeWord: boolean; regex: boolean }> = {}) => ({
    text,
    matchCase: false,
    wholeWord: false,
    regex: false,
    ...o,
  });
  it.each([
    [q('t1'), q('t12'), true],
    [q('t1', { matchCase: true }), q('t12', { matchCase: true }), true],
    [q('t1'), q('t1'), true],
    [q('t12'), q('t1'), false],
    [q('t1'), q('xt1'), false],
    [q(''), q('t'), false],
    [q('t1'), q('t12', { matchCase: true }), false],
    // a longer word or expression may match what the shorter one did not
    [q('t1', { wholeWord: true }), q('t12', { wholeWord: true }), false],
    [q('a', { regex: true }), q('a|b', { regex: true }), false],
  ])('%o then %o: %s', (prev, next, want) => {
    expect(narrows(prev, next)).toBe(want);
  });
});
