// The rows a file tree draws: its visible nodes, the draft row of a file or
// folder being named, and under a schema object whose dependencies are open
// the "depends on" and "used by" lists.

import { depLabel, folderLabel } from './schema';
import { visibleRows, type TreeNode } from './tree';

export type DisplayRow = {
  key: string;
  kind: 'node' | 'draft' | 'dephead' | 'dep';
  node?: TreeNode;
  path: string;
  depth: number;
  /** Index of the parent row, -1 at the top. */
  parent: number;
  expanded: boolean;
  isDir: boolean;
  label: string;
  depOf?: string;
};

export type Draft = { folder: string; kind: 'file' | 'folder' | 'script' };

export interface RowOptions {
  schema: boolean;
  isExpanded: (path: string) => boolean;
  draft: Draft | null;
  depsOpen: Set<string>;
  deps: { deps: Record<string, string[]>; usedBy: Record<string, string[]> };
}

export function displayRows(tree: TreeNode, o: RowOptions): DisplayRow[] {
  const { schema, draft, depsOpen, deps } = o;
  const base = visibleRows(tree, o.isExpanded);
  const out: DisplayRow[] = [];
  const map = new Map<number, number>();
  base.forEach((r, i) => {
    const parent = r.parent >= 0 ? (map.get(r.parent) ?? -1) : -1;
    map.set(i, out.length);
    const n = r.node;
    // A schema file's label is made when its row is drawn (describeSnapshotPath).
    const label = schema && !n.isDir ? '' : schema && r.depth === 1 ? folderLabel(n.name) : n.name;
    out.push({ key: `n:${n.path}`, kind: 'node', node: n, path: n.path, depth: r.depth, parent, expanded: r.expanded, isDir: n.isDir, label });
    const self = out.length - 1;
    if (draft && n.isDir && n.path === draft.folder && r.expanded) {
      out.push({ key: 'draft', kind: 'draft', path: '', depth: r.depth + 1, parent: self, expanded: false, isDir: draft.kind === 'folder', label: '' });
    }
    if (schema && !n.isDir && depsOpen.has(n.path)) {
      const lists: [string, string[]][] = [
        ['depends on', deps.deps[n.path] ?? []],
        ['used by', deps.usedBy[n.path] ?? []],
      ];
      for (const [head, list] of lists) {
        if (!list.length) continue;
        out.push({ key: `h:${n.path}:${head}`, kind: 'dephead', path: n.path, depth: r.depth + 1, parent: self, expanded: false, isDir: false, label: head, depOf: n.path });
        for (const p of list)
          out.push({ key: `d:${n.path}:${head}:${p}`, kind: 'dep', path: p, depth: r.depth + 2, parent: self, expanded: false, isDir: false, label: depLabel(p), depOf: n.path });
      }
    }
  });
  if (draft && draft.folder === '') out.unshift({ key: 'draft', kind: 'draft', path: '', depth: 0, parent: -1, expanded: false, isDir: draft.kind === 'folder', label: '' });
  if (draft && draft.folder === '') for (const r of out.slice(1)) if (r.parent >= 0) r.parent += 1;
  return out;
}
