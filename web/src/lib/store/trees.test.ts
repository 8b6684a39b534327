import { describe, expect, it } from 'vitest';
import { emptySchemaFiles } from './session';
import { saveSchemaView, setDepsOpen, setFolderOpen, setSchemaListed } from './trees';

// The helpers ask only for the tree fields, so a plain object stands in for the store.
const host = () => ({ schemaFiles: emptySchemaFiles(), scriptsTreeCollapsed: ['old'], fileTreeCollapsed: [] as string[] });

describe('tree state', () => {
  it('keeps collapsed folders for the workspace and scripts, open ones per connection for a schema', () => {
    const cases: { root: 'workspace' | 'scripts' | 'schema'; conn: string | null; open: boolean; want: unknown }[] = [
      { root: 'workspace', conn: null, open: false, want: { fileTreeCollapsed: ['a'], scriptsTreeCollapsed: ['old'] } },
      { root: 'scripts', conn: null, open: true, want: { fileTreeCollapsed: [], scriptsTreeCollapsed: ['old'] } },
      { root: 'scripts', conn: null, open: false, want: { fileTreeCollapsed: [], scriptsTreeCollapsed: ['old', 'a'] } },
      { root: 'schema', conn: 'c1', open: true, want: { expanded: { c1: ['a'] } } },
      { root: 'schema', conn: null, open: true, want: { expanded: {} } },
    ];
    for (const c of cases) {
      const h = host();
      setFolderOpen(h, c.root, c.conn, 'a', c.open);
      const got =
        c.root === 'schema'
          ? { expanded: h.schemaFiles.expandedByConn }
          : { fileTreeCollapsed: h.fileTreeCollapsed, scriptsTreeCollapsed: h.scriptsTreeCollapsed };
      expect(got, `${c.root} ${c.open}`).toEqual(c.want);
    }
  });

  it('opens and closes dependencies, and writes an unchanged view not at all', () => {
    const h = host();
    setDepsOpen(h, 'c1', 'public/tables/t.sql', true);
    setDepsOpen(h, 'c1', 'public/views/v.sql', true);
    setDepsOpen(h, 'c1', 'public/tables/t.sql', false);
    expect(h.schemaFiles.depsOpenByConn).toEqual({ c1: ['public/views/v.sql'] });

    saveSchemaView(h, 'c1', { scrollTop: 48 });
    const before = h.schemaFiles;
    saveSchemaView(h, 'c1', { scrollTop: 48, selected: '' });
    expect(h.schemaFiles).toBe(before);
    expect(h.schemaFiles.view).toEqual({ c1: { selected: '', scrollTop: 48 } });
  });

  it('lists a pinned or hidden path once, last added last', () => {
    const h = host();
    setSchemaListed(h, 'c1', 'pinnedByConn', 'a', true);
    setSchemaListed(h, 'c1', 'pinnedByConn', 'b', true);
    setSchemaListed(h, 'c1', 'pinnedByConn', 'a', true);
    expect(h.schemaFiles.pinnedByConn.c1).toEqual(['b', 'a']);
    setSchemaListed(h, 'c1', 'pinnedByConn', 'b', false);
    setSchemaListed(h, null, 'hiddenByConn', 'x', true);
    expect([h.schemaFiles.pinnedByConn.c1, h.schemaFiles.hiddenByConn]).toEqual([['a'], {}]);
  });
});
