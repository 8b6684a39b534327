// The completion map of a connection, built from the schema tree that the
// session's schema route returns. Built once per tree (the tree object is
// replaced, never changed, when the schema is reloaded), so asking for it at
// every completion costs a lookup.

import type { CompletionMap } from './completion';

/** The shape completion needs of the schema tree (SchemaInfo, TableInfo, ColumnInfo). */
export interface SchemaTree {
  name: string;
  tables: { name: string; columns: { name: string }[] }[];
}

const EMPTY: CompletionMap = Object.freeze(Object.create(null));
const built = new WeakMap<readonly SchemaTree[], CompletionMap>();

/**
 * Each schema mapped to its tables and their column names, and the tables of
 * public also at the top level. The objects have no prototype: a table called
 * "__proto__" or "constructor" is a name like any other.
 */
export function completionMapFromSchema(tree: readonly SchemaTree[] | null | undefined): CompletionMap {
  if (!Array.isArray(tree) || tree.length === 0) return EMPTY;
  const hit = built.get(tree);
  if (hit) return hit;
  const map: Record<string, unknown> = Object.create(null);
  let publicTables: Record<string, string[]> | undefined;
  for (const s of tree) {
    if (!s || typeof s.name !== 'string') continue;
    const tables: Record<string, string[]> = Object.create(null);
    for (const t of Array.isArray(s.tables) ? s.tables : []) {
      if (!t || typeof t.name !== 'string') continue;
      const cols: { name: string }[] = Array.isArray(t.columns) ? t.columns : [];
      tables[t.name] = cols.map((c) => c?.name).filter((n): n is string => typeof n === 'string');
    }
    map[s.name] = tables;
    if (s.name === 'public') publicTables = tables;
  }
  // A schema keeps its name when a table of public has the same one; that
  // table stays reachable as public.<name>.
  if (publicTables) for (const [t, cols] of Object.entries(publicTables)) if (!(t in map)) map[t] = cols;
  const out = map as CompletionMap;
  built.set(tree, out);
  return out;
}
