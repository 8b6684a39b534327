import { describe, expect, it } from 'vitest';
import { buildTree, filterTree, freeCopyName, movedPath, normaliseGlob, pasteIntoItself, stickyStack, visibleRows, type TreeNode } from './tree';

const names = (n: TreeNode): unknown[] => n.children.map((c) => (c.isDir ? { [c.name]: names(c) } : c.name));

describe('buildTree', () => {
  const listing = [
    { path: 'src', dir: true },
    { path: 'src/b.sql', size: 1 },
    { path: 'src/A.sql', size: 1 },
    { path: 'src/empty', dir: true },
    { path: 'zeta.sql' },
    { path: 'alpha', dir: true },
    { path: 'deep/x/y.sql' }, // parents that the listing never named
  ];

  it('puts folders first, sorts by name and creates missing parents', () => {
    const t = buildTree(listing, { showEmpty: false });
    expect(names(t)).toEqual([{ deep: [{ x: ['y.sql'] }] }, { src: ['A.sql', 'b.sql'] }, 'zeta.sql']);
  });

  it('keeps empty folders when shown, or when created in the view', () => {
    expect(names(buildTree(listing, { showEmpty: true }))[0]).toEqual({ alpha: [] });
    const kept = buildTree(listing, { showEmpty: false, keep: new Set(['src/empty', 'new/sub']) });
    expect(names(kept)).toEqual([{ deep: [{ x: ['y.sql'] }] }, { new: [{ sub: [] }] }, { src: [{ empty: [] }, 'A.sql', 'b.sql'] }, 'zeta.sql']);
  });

  it('filters by a case-insensitive path search and drops folders without matches', () => {
    const t = buildTree(listing, { showEmpty: true, search: 'SRC/a' });
    expect(names(t)).toEqual([{ src: ['A.sql'] }]);
    expect(names(buildTree(listing, { showEmpty: true, search: 'nothing' }))).toEqual([]);
  });

  it('filters a built tree in its order, drops emptied folders and shares what it keeps whole', () => {
    const t = buildTree(listing, { showEmpty: false });
    const f = filterTree(t, (p) => p !== 'src/A.sql' && p !== 'deep/x/y.sql');
    expect(names(f)).toEqual([{ src: ['b.sql'] }, 'zeta.sql']);
    expect(names(t)).toEqual([{ deep: [{ x: ['y.sql'] }] }, { src: ['A.sql', 'b.sql'] }, 'zeta.sql']);
    expect(filterTree(t, () => true)).toBe(t);
    expect(names(filterTree(t, () => false))).toEqual([]);
  });

  it('lists rows of expanded folders only', () => {
    const t = buildTree(listing, { showEmpty: false });
    const rows = visibleRows(t, (p) => p !== 'deep');
    expect(rows.map((r) => [r.node.path, r.depth, r.parent])).toEqual([
      ['deep', 0, -1],
      ['src', 0, -1],
      ['src/A.sql', 1, 1],
      ['src/b.sql', 1, 1],
      ['zeta.sql', 0, -1],
    ]);
  });
});

describe('sticky folder headers', () => {
  // a/ a/b/ a/b/f1..f5 a/g c.sql, rows of 10 px
  const rows = [
    { depth: 0, parent: -1, expanded: true, isDir: true },
    { depth: 1, parent: 0, expanded: true, isDir: true },
    ...[1, 2, 3, 4, 5].map(() => ({ depth: 2, parent: 1, expanded: false, isDir: false })),
    { depth: 1, parent: 0, expanded: false, isDir: false },
    { depth: 0, parent: -1, expanded: false, isDir: false },
  ];
  it.each([
    [0, []],
    [5, [0, 1]], // a scrolled half out: pinned, and b now lies under a's header
    [15, [0, 1]],
    [45, [0, 1]],
    [62, [0]], // a/g is the first row below a one-folder stack: only a stays
    [80, []],
  ])('at scrollTop %i pins %j', (top, want) => {
    expect(stickyStack(rows, top, 10)).toEqual(want);
  });
});

describe('names and paths', () => {
  it('normalises the pattern bar text', () => {
    expect(normaliseGlob('  ./src/*.sql ; ; **/*.env  ;')).toBe('src/*.sql;**/*.env');
    expect(normaliseGlob(' ; ')).toBe('');
  });

  it('finds a free copy name', () => {
    const taken = new Set(['report.sql']);
    const name = (n: string) => freeCopyName(n, (x) => taken.has(x));
    expect(name('other.sql')).toBe('other.sql');
    expect(name('report.sql')).toBe('report copy.sql');
    taken.add('report copy.sql');
    expect(name('report.sql')).toBe('report copy 2.sql');
    taken.add('.env').add('.env copy');
    expect(name('.env')).toBe('.env copy 2');
  });

  it('moves paths under a renamed folder only', () => {
    expect(movedPath('a/b.sql', 'a', 'z')).toBe('z/b.sql');
    expect(movedPath('a', 'a', 'z')).toBe('z');
    expect(movedPath('ab/c.sql', 'a', 'z')).toBeNull();
  });

  it('refuses pasting a folder into itself or below it', () => {
    expect(pasteIntoItself({ path: 'a', isDir: true }, 'a/b')).toBe(true);
    expect(pasteIntoItself({ path: 'a', isDir: true }, 'a')).toBe(true);
    expect(pasteIntoItself({ path: 'a', isDir: true }, 'ab')).toBe(false);
    expect(pasteIntoItself({ path: 'a.sql', isDir: false }, '')).toBe(false);
  });
});
