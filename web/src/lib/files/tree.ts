// The file trees' pure parts: the node tree built from a flat listing, the
// visible rows of a tree, the sticky folder headers, and the path and name
// rules of the Explorer (glob normalisation, free copy and script names,
// moving paths under a renamed folder).

export interface FileEntry {
  path: string;
  dir?: boolean;
  size?: number;
}

export interface TreeNode {
  name: string;
  path: string;
  isDir: boolean;
  children: TreeNode[];
  size: number;
}

export type FolderOrder = (parentPath: string, depth: number, a: TreeNode, b: TreeNode) => number;

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: false });
export const byName = (a: string, b: string) => collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);

/** Folders first, then by name in locale order. */
export const defaultOrder: FolderOrder = (_p, _d, a, b) => {
  if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
  return byName(a.name, b.name);
};

export function baseName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

export function dirName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function joinPath(dir: string, name: string): string {
  return dir ? `${dir}/${name}` : name;
}

/** The path itself or a path below it. */
export function isUnder(path: string, base: string): boolean {
  return path === base || path.startsWith(base + '/');
}

/** The path after `from` was renamed to `to`, or null when it is not affected. */
export function movedPath(path: string, from: string, to: string): string | null {
  if (path === from) return to;
  if (path.startsWith(from + '/')) return to + path.slice(from.length);
  return null;
}

export const isSqlName = (name: string) => name.toLowerCase().endsWith('.sql');

export interface BuildOptions {
  /** Keep folders that hold no file (after filtering). */
  showEmpty: boolean;
  /** Folders always kept (created in this view). */
  keep?: Set<string>;
  /** Only files whose path contains this text, case-insensitively. */
  search?: string;
  /** Extra filter on files. */
  include?: (path: string) => boolean;
  order?: FolderOrder;
}

/** Builds the node tree of a flat listing; the root node has path "". */
export function buildTree(entries: readonly FileEntry[], opts: BuildOptions): TreeNode {
  const root: TreeNode = { name: '', path: '', isDir: true, children: [], size: 0 };
  const dirs = new Map<string, TreeNode>([['', root]]);
  const folder = (path: string): TreeNode => {
    let n = dirs.get(path);
    if (n) return n;
    const parent = folder(dirName(path));
    n = { name: baseName(path), path, isDir: true, children: [], size: 0 };
    parent.children.push(n);
    dirs.set(path, n);
    return n;
  };
  const q = (opts.search ?? '').trim().toLowerCase();
  for (const e of entries) {
    if (!e.path) continue;
    if (e.dir) {
      folder(e.path);
      continue;
    }
    if (q && !e.path.toLowerCase().includes(q)) continue;
    if (opts.include && !opts.include(e.path)) continue;
    const parent = folder(dirName(e.path));
    parent.children.push({ name: baseName(e.path), path: e.path, isDir: false, children: [], size: e.size ?? 0 });
  }
  for (const k of opts.keep ?? []) if (k) folder(k);
  // While searching, only folders on the way to a match stay.
  const showEmpty = opts.showEmpty && !q;
  const order = opts.order ?? defaultOrder;
  const prune = (n: TreeNode, depth: number): boolean => {
    n.children = n.children.filter((c) => !c.isDir || prune(c, depth + 1) || showEmpty || (!q && opts.keep?.has(c.path)));
    n.children.sort((a, b) => order(n.path, depth, a, b));
    return n.children.some((c) => !c.isDir) || n.children.length > 0;
  };
  prune(root, 0);
  return root;
}

export interface Row {
  node: TreeNode;
  depth: number;
  /** Index of the parent folder's row, -1 at the top. */
  parent: number;
  expanded: boolean;
}

/** The rows a tree shows, top to bottom. */
export function visibleRows(root: TreeNode, isExpanded: (path: string) => boolean): Row[] {
  const rows: Row[] = [];
  const walk = (n: TreeNode, depth: number, parent: number) => {
    for (const c of n.children) {
      const expanded = c.isDir && isExpanded(c.path);
      rows.push({ node: c, depth, parent, expanded });
      if (expanded) walk(c, depth + 1, rows.length - 1);
    }
  };
  walk(root, 0, -1);
  return rows;
}

export function countFiles(n: TreeNode): number {
  let k = 0;
  for (const c of n.children) k += c.isDir ? countFiles(c) : 1;
  return k;
}

/**
 * The folders pinned at the top while scrolled: rows of equal height `h`,
 * the list scrolled by `scrollTop`. Repeats at most `max` times: the first
 * row whose bottom lies below the current stack decides; its ancestor folders
 * (and itself when an open folder) whose own rows have scrolled above their
 * slot in the stack form the new stack.
 */
export function stickyStack(
  rows: readonly { depth: number; parent: number; expanded: boolean; isDir: boolean }[],
  scrollTop: number,
  h: number,
  max = 10,
): number[] {
  const next = (stack: number[]): number[] => {
    const limit = scrollTop + stack.length * h;
    const first = Math.floor(limit / h);
    if (first >= rows.length || first < 0) return [];
    const chain: number[] = [];
    if (rows[first].isDir && rows[first].expanded) chain.push(first);
    for (let p = rows[first].parent; p >= 0; p = rows[p].parent) chain.push(p);
    chain.reverse();
    const out: number[] = [];
    for (const idx of chain) {
      const slot = out.length;
      if (slot >= max) break;
      // Its own row lies above the slot it would take in the stack.
      if (idx * h < scrollTop + slot * h) out.push(idx);
      else break;
    }
    return out;
  };
  const same = (a: number[], b: number[]) => a.length === b.length && a.every((v, i) => v === b[i]);
  const seen: number[][] = [];
  let stack: number[] = [];
  for (let iter = 0; iter < max; iter++) {
    const n = next(stack);
    if (same(n, stack)) return stack;
    if (seen.some((s) => same(s, n))) {
      // A cycle (a taller stack covers the rows that asked for it): settle
      // on the tallest prefix that is stable by itself.
      const tallest = [...seen, stack, n].reduce((a, b) => (b.length > a.length ? b : a), [] as number[]);
      for (let k = tallest.length; k > 0; k--) {
        const p = tallest.slice(0, k);
        if (same(next(p), p)) return p;
      }
      return [];
    }
    seen.push(stack);
    stack = n;
  }
  return stack;
}

/** A glob list as the pattern bar stores it. */
export function normaliseGlob(text: string): string {
  return text
    .split(';')
    .map((p) => p.trim().replace(/^\.\//, ''))
    .filter((p) => p !== '')
    .join(';');
}

/** The copy target name: its own when free, else "{base} copy{ext}", then "{base} copy {n}{ext}". */
export function freeCopyName(name: string, taken: (name: string) => boolean): string {
  if (!taken(name)) return name;
  const dot = name.lastIndexOf('.');
  const [base, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  let candidate = `${base} copy${ext}`;
  for (let n = 2; taken(candidate); n++) candidate = `${base} copy ${n}${ext}`;
  return candidate;
}

/** The part of a name before its last dot (the whole name for dotfiles and names without one). */
export function stemLength(name: string): number {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? dot : name.length;
}

/** Whether a pasted folder would land inside itself. */
export function pasteIntoItself(item: { path: string; isDir: boolean }, folder: string): boolean {
  return item.isDir && isUnder(folder, item.path);
}

/**
 * The tree with only the files `include` keeps, in the order they already
 * have (nothing is sorted again), and without the folders left empty. The
 * tree itself is not changed; a subtree that keeps everything is shared.
 */
export function filterTree(root: TreeNode, include: (path: string) => boolean): TreeNode {
  const walk = (n: TreeNode): TreeNode | null => {
    let changed = false;
    const kept: TreeNode[] = [];
    for (const c of n.children) {
      const k = c.isDir ? walk(c) : include(c.path) ? c : null;
      if (k !== c) changed = true;
      if (k) kept.push(k);
    }
    if (!changed) return n;
    if (kept.length === 0 && n.path !== '') return null;
    return { ...n, children: kept };
  };
  return walk(root) ?? { ...root, children: [] };
}
