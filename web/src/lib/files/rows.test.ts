import { describe, expect, it, vi } from 'vitest';
import { treeRowKey, type TreeKeyContext } from './cursor';
import { displayRows, type DisplayRow, type RowOptions } from './rows';
import { buildTree } from './tree';

const tree = buildTree([{ path: 'a/x.sql' }, { path: 'a/y.sql' }, { path: 'b.sql' }], { showEmpty: false });
const opts = (o: Partial<RowOptions> = {}): RowOptions => ({
  schema: false,
  isExpanded: () => true,
  draft: null,
  depsOpen: new Set(),
  deps: { deps: {}, usedBy: {} },
  ...o,
});
const brief = (rows: DisplayRow[]) => rows.map((r) => `${r.key}@${r.depth}^${r.parent}`);

describe('displayRows', () => {
  it('lists open folders with their children and points each row at its parent', () => {
    expect(brief(displayRows(tree, opts()))).toEqual(['n:a@0^-1', 'n:a/x.sql@1^0', 'n:a/y.sql@1^0', 'n:b.sql@0^-1']);
    expect(brief(displayRows(tree, opts({ isExpanded: () => false })))).toEqual(['n:a@0^-1', 'n:b.sql@0^-1']);
  });

  it('puts a draft under its folder, or first with every parent moved down one', () => {
    const inFolder = displayRows(tree, opts({ draft: { folder: 'a', kind: 'file' } }));
    expect(brief(inFolder)).toEqual(['n:a@0^-1', 'draft@1^0', 'n:a/x.sql@1^0', 'n:a/y.sql@1^0', 'n:b.sql@0^-1']);
    const atTop = displayRows(tree, opts({ draft: { folder: '', kind: 'folder' } }));
    expect(brief(atTop)).toEqual(['draft@0^-1', 'n:a@0^-1', 'n:a/x.sql@1^1', 'n:a/y.sql@1^1', 'n:b.sql@0^-1']);
    expect(atTop[0].isDir).toBe(true);
  });

  it('lists an open schema object\'s dependencies, leaving out an empty list', () => {
    const deps = { deps: { 'b.sql': ['public/tables/t.sql'] }, usedBy: {} };
    const rows = displayRows(tree, opts({ schema: true, depsOpen: new Set(['b.sql']), deps }));
    expect(brief(rows).slice(3)).toEqual(['n:b.sql@0^-1', 'h:b.sql:depends on@1^3', 'd:b.sql:depends on:public/tables/t.sql@2^3']);
    expect(rows.slice(4).map((r) => r.depOf)).toEqual(['b.sql', 'b.sql']);
  });
});

describe('treeRowKey', () => {
  const rows = displayRows(tree, opts());
  const ctx = (index: number, o: Partial<TreeKeyContext> = {}) => {
    const c = {
      rows,
      index,
      page: 2,
      schema: false,
      depsOpen: new Set<string>(),
      hasDeps: () => false,
      moveCursor: vi.fn(),
      setExpanded: vi.fn(),
      toggleDeps: vi.fn(),
      openPath: vi.fn(),
      deleteItem: vi.fn(),
      rowMenuAt: vi.fn(),
      ...o,
    };
    return c;
  };

  it('moves the cursor and acts on the row under it', () => {
    const cases: { key: string; shift?: boolean; at: number; call: keyof TreeKeyContext; args: unknown[] }[] = [
      { key: 'ArrowDown', at: 1, call: 'moveCursor', args: [2] },
      { key: 'PageUp', at: 3, call: 'moveCursor', args: [1] },
      { key: 'End', at: 0, call: 'moveCursor', args: [3] },
      { key: 'ArrowRight', at: 0, call: 'moveCursor', args: [1] }, // an open folder: to its first child
      { key: 'ArrowLeft', at: 0, call: 'setExpanded', args: ['a', false] },
      { key: 'ArrowLeft', at: 2, call: 'moveCursor', args: [0] }, // a file: to its folder
      { key: 'Enter', at: 1, call: 'openPath', args: ['a/x.sql', true] },
      { key: ' ', at: 1, call: 'openPath', args: ['a/x.sql', false] },
      { key: 'Delete', at: 3, call: 'deleteItem', args: ['b.sql', false] },
      { key: 'F10', shift: true, at: 3, call: 'rowMenuAt', args: [rows[3], 3] },
    ];
    for (const c of cases) {
      const x = ctx(c.at);
      expect(treeRowKey(c.key, !!c.shift, x), c.key).toBe(true);
      expect(x[c.call], `${c.key} at ${c.at}`).toHaveBeenCalledWith(...c.args);
    }
  });

  it('leaves other keys alone and deletes nothing in a schema tree', () => {
    expect(treeRowKey('x', false, ctx(0))).toBe(false);
    expect(treeRowKey('F10', false, ctx(0))).toBe(false);
    const schema = ctx(3, { schema: true });
    expect(treeRowKey('Delete', false, schema)).toBe(true);
    expect(schema.deleteItem).not.toHaveBeenCalled();
  });
});
