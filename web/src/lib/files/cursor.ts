// The file trees' arrow-key cursor: which row a key moves to, and what
// Right, Left, Enter, Space, Delete and the menu keys do to the row under
// the cursor.

import type { DisplayRow } from './rows';

export interface TreeKeyContext {
  rows: DisplayRow[];
  /** The cursor's row (at least 0). */
  index: number;
  /** Rows a Page Up or Page Down moves. */
  page: number;
  schema: boolean;
  depsOpen: Set<string>;
  hasDeps: (path: string) => boolean;
  moveCursor: (i: number) => void;
  setExpanded: (path: string, open: boolean) => void;
  toggleDeps: (path: string, open: boolean) => void;
  openPath: (path: string, preview: boolean) => void;
  deleteItem: (path: string, isDir: boolean) => void;
  rowMenuAt: (r: DisplayRow, i: number) => void;
}

/** Acts on a key at the cursor; false for a key the tree leaves to others. */
export function treeRowKey(key: string, shift: boolean, c: TreeKeyContext): boolean {
  const { rows, index: i, page, depsOpen } = c;
  const r = rows[i];
  switch (key) {
    case 'ArrowDown': c.moveCursor(i + 1); break;
    case 'ArrowUp': c.moveCursor(i - 1); break;
    case 'Home': c.moveCursor(0); break;
    case 'End': c.moveCursor(rows.length - 1); break;
    case 'PageDown': c.moveCursor(i + page); break;
    case 'PageUp': c.moveCursor(i - page); break;
    case 'ArrowRight':
      if (!r) break;
      if (r.kind === 'node' && r.isDir && !r.expanded) c.setExpanded(r.path, true);
      else if (r.kind === 'node' && r.isDir) c.moveCursor(i + 1);
      else if (c.schema && r.kind === 'node' && c.hasDeps(r.path)) {
        if (!depsOpen.has(r.path)) c.toggleDeps(r.path, true);
        else c.moveCursor(i + 1);
      }
      break;
    case 'ArrowLeft':
      if (!r) break;
      if (r.kind === 'node' && r.isDir && r.expanded) c.setExpanded(r.path, false);
      else if (r.kind === 'node' && depsOpen.has(r.path)) c.toggleDeps(r.path, false);
      else if ((r.kind === 'dep' || r.kind === 'dephead') && r.depOf) c.moveCursor(rows.findIndex((x) => x.key === `n:${r.depOf}`));
      else if (r.parent >= 0) c.moveCursor(r.parent);
      break;
    case 'Enter':
    case ' ':
      if (!r || r.kind === 'dephead' || r.kind === 'draft') break;
      if (r.isDir) c.setExpanded(r.path, !r.expanded);
      else c.openPath(r.path, key === 'Enter');
      break;
    case 'Delete':
      if (r && r.kind === 'node' && !c.schema) c.deleteItem(r.path, r.isDir);
      break;
    case 'ContextMenu':
      if (r) c.rowMenuAt(r, i);
      break;
    case 'F10':
      if (shift && r) c.rowMenuAt(r, i);
      else return false;
      break;
    default:
      return false;
  }
  return true;
}
