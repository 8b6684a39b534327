// The file trees' state kept in the session document: which folders are
// open (collapsed ones for the workspace and scripts, open ones for a schema
// snapshot), which schema objects show their dependencies, the schema tree's
// selection and scroll, and its pinned and hidden objects.

import type { Explorer } from './explorer.svelte';

export type TreeRoot = 'workspace' | 'scripts' | 'schema';

type TreeHost = Pick<Explorer, 'schemaFiles' | 'scriptsTreeCollapsed' | 'fileTreeCollapsed'>;
type SchemaHost = Pick<Explorer, 'schemaFiles'>;

const withPath = (list: readonly string[], path: string, add: boolean): string[] => {
  const cur = new Set(list);
  if (add) cur.add(path);
  else cur.delete(path);
  return [...cur];
};

/** Opens or closes a folder of a root's tree (a schema root's per connection). */
export function setFolderOpen(host: TreeHost, root: TreeRoot, conn: string | null, path: string, open: boolean): void {
  if (root === 'schema') {
    if (!conn) return;
    const next = withPath(host.schemaFiles.expandedByConn[conn] ?? [], path, open);
    host.schemaFiles = { ...host.schemaFiles, expandedByConn: { ...host.schemaFiles.expandedByConn, [conn]: next } };
    return;
  }
  const next = withPath(root === 'scripts' ? host.scriptsTreeCollapsed : host.fileTreeCollapsed, path, !open);
  if (root === 'scripts') host.scriptsTreeCollapsed = next;
  else host.fileTreeCollapsed = next;
}

/** Shows or hides a schema object's dependencies. */
export function setDepsOpen(host: SchemaHost, conn: string | null, path: string, open: boolean): void {
  if (!conn) return;
  const next = withPath(host.schemaFiles.depsOpenByConn[conn] ?? [], path, open);
  host.schemaFiles = { ...host.schemaFiles, depsOpenByConn: { ...host.schemaFiles.depsOpenByConn, [conn]: next } };
}

/** Remembers the schema tree's selection or scroll for a connection; unchanged values write nothing. */
export function saveSchemaView(host: SchemaHost, conn: string, part: Partial<{ selected: string; scrollTop: number }>): void {
  const cur = host.schemaFiles.view[conn] ?? { selected: '', scrollTop: 0 };
  const next = { ...cur, ...part };
  if (next.selected === cur.selected && next.scrollTop === cur.scrollTop) return;
  host.schemaFiles = { ...host.schemaFiles, view: { ...host.schemaFiles.view, [conn]: next } };
}

/** Adds a path to (last) or removes it from a connection's hidden or pinned objects. */
export function setSchemaListed(host: SchemaHost, conn: string | null, key: 'hiddenByConn' | 'pinnedByConn', path: string, add: boolean): void {
  if (!conn) return;
  const cur = host.schemaFiles[key][conn] ?? [];
  const next = add ? [...cur.filter((p) => p !== path), path] : cur.filter((p) => p !== path);
  host.schemaFiles = { ...host.schemaFiles, [key]: { ...host.schemaFiles[key], [conn]: next } };
}
