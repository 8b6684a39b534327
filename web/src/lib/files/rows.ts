// The rows a file tree draws: its visible nodes, the draft row of a file or
// folder being named, and under a schema object whose dependencies are open
// the "depends on" and "used by" lists.

import { depLabel, folderLabel } from './schema';
import type { TreeNode } from './tree';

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
  /** A folder's children in their order; the node's own list when not given. */
  children?: (n: TreeNode) => TreeNode[];
}

export function displayRows(tree: TreeNode, o: RowOptions): DisplayRow[] {
  const { schema, draft, depsOpen, deps, isExpanded } = o;
  const children = o.children ?? ((n: TreeNode) => n.children);
  const out: DisplayRow[] = [];
  const top = draft && draft.folder === '' ? 1 : 0;
  if (top) out.push({ key: 'draft', kind: 'draft', path: '', depth: 0, parent: -1, expanded: false, isDir: draft!.kind === 'folder', label: '' });
  const walk = (dir: TreeNode, depth: number, parent: number) => {
    for (const n of children(dir)) {
      const expanded = n.isDir && isExpanded(n.path);
      // A schema file's label is made when its row is drawn (describeSnapshotPath).
      const label = schema && !n.isDir ? '' : schema && depth === 1 ? folderLabel(n.name) : n.name;
      const self = out.length;
      out.push({ key: `n:${n.path}`, kind: 'node', node: n, path: n.path, depth, parent, expanded, isDir: n.isDir, label });
      if (draft && n.isDir && n.path === draft.folder && expanded) {
        out.push({ key: 'draft', kind: 'draft', path: '', depth: depth + 1, parent: self, expanded: false, isDir: draft.kind === 'folder', label: '' });
      }
      if (schema && !n.isDir && depsOpen.has(n.path)) {
        const lists: [string, string[]][] = [
          ['depends on', deps.deps[n.path] ?? []],
          ['used by', deps.usedBy[n.path] ?? []],
        ];
        for (const [head, list] of lists) {
          if (!list.length) continue;
          out.push({ key: `h:${n.path}:${head}`, kind: 'dephead', path: n.path, depth: depth + 1, parent: self, expanded: false, isDir: false, label: head, depOf: n.path });
          for (const p of list)
            out.push({ key: `d:${n.path}:${head}:${p}`, kind: 'dep', path: p, depth: depth + 2, parent: self, expanded: false, isDir: false, label: depLabel(p), depOf: n.path });
        }
      }
      if (expanded) walk(n, depth + 1, self);
    }
  };
  walk(tree, 0, -1);
  return out;
}
