// The schema root's tree, made once per listing: the folders come from one
// pass over the entries, which notes each folder's files by their place in
// the listing; a folder's file nodes are made and its children put in order
// the first time they are shown (the rest while the page is idle), the find
// labels are made once, and a filtered tree is made from the files it keeps
// only.

import { schemaOrder, snapshotLabel } from './schema';
import { byName, dirName, baseName, type FileEntry, type TreeNode } from './tree';

interface Node extends TreeNode {
  parent: Node | null;
  /** Depth of a folder: 0 for the root. */
  level: number;
  /** Files below a folder. */
  files: number;
  /** A folder's children are in order and without empty folders. */
  ordered: boolean;
  /** Where a folder's files whose nodes are not made yet are in the listing. */
  pending?: number[];
  /** A file's find label, made when first asked for. */
  label?: string;
}

const order = schemaOrder(byName);
// The children of every file: none, and never added to.
const NO_CHILDREN = Object.freeze([]) as unknown as TreeNode[];

export class SchemaTree {
  readonly root: TreeNode;
  readonly fileCount: number;
  private readonly folders: Node[] = [];
  private readonly entries: readonly FileEntry[];
  private allFiles: TreeNode[] | null = null;
  private labelled = 0;

  constructor(entries: readonly FileEntry[]) {
    const root: Node = { name: '', path: '', isDir: true, children: [], size: 0, parent: null, level: 0, files: 0, ordered: false };
    this.folders.push(root);
    const dirs = new Map<string, Node>([['', root]]);
    const folder = (path: string): Node => {
      let n = dirs.get(path);
      if (n) return n;
      const parent = folder(dirName(path));
      n = { name: baseName(path), path, isDir: true, children: [], size: 0, parent, level: parent.level + 1, files: 0, ordered: false };
      parent.children.push(n);
      dirs.set(path, n);
      this.folders.push(n);
      return n;
    };
    let count = 0;
    // A listing comes folder by folder: the last file's folder is most often the next one's.
    let last = root;
    for (let i = 0; i < entries.length; i++) {
      const e = entries[i];
      const path = e.path;
      if (!path) continue;
      if (e.dir) {
        folder(path);
        continue;
      }
      const cut = path.lastIndexOf('/');
      const parent = cut === last.path.length && (cut < 0 ? last === root : path.startsWith(last.path)) ? last : folder(cut < 0 ? '' : path.slice(0, cut));
      last = parent;
      (parent.pending ??= []).push(i);
      parent.files++;
      count++;
    }
    // Parents come before their folders in the list: from its end, each
    // folder's count is whole when it is added to its parent's.
    for (let k = this.folders.length - 1; k > 0; k--) this.folders[k].parent!.files += this.folders[k].files;
    this.entries = entries;
    this.root = root;
    this.fileCount = count;
  }

  /** A folder's children in their order (folders without files left out). */
  children = (node: TreeNode): TreeNode[] => {
    const n = node as Node;
    if (!n.ordered) {
      if (n.pending) this.makeFiles(n, n.pending);
      n.children = (n.children as Node[]).filter((c) => !c.isDir || c.files > 0);
      n.children.sort((a, b) => order(n.path, n.level, a, b));
      n.ordered = true;
    }
    return n.children;
  };

  /** Adds the nodes of a folder's files, given by their place in the listing. */
  private makeFiles(n: Node, at: number[]) {
    const from = n.path.length === 0 ? 0 : n.path.length + 1;
    for (const i of at) {
      const e = this.entries[i];
      const path = e.path;
      const f: Node = { name: path.slice(from), path, isDir: false, children: NO_CHILDREN, size: e.size ?? 0, parent: n, level: 0, files: 0, ordered: true };
      n.children.push(f);
    }
    n.pending = undefined;
  }

  /**
   * Orders the folders not yet in order, then makes the find labels, while
   * `more()` says there is time; true once all is done.
   */
  orderSome(more: () => boolean): boolean {
    while (this.folders.length) {
      if (!more()) return false;
      this.children(this.folders.pop()!);
    }
    const files = this.files();
    for (; this.labelled < files.length; this.labelled++) {
      if ((this.labelled & 255) === 0 && !more()) return false;
      this.label(files[this.labelled]);
    }
    return true;
  }

  /** Every file in the order the tree shows them. */
  files(): readonly TreeNode[] {
    if (this.allFiles) return this.allFiles;
    const out: TreeNode[] = [];
    const walk = (n: TreeNode) => {
      for (const c of this.children(n)) {
        if (c.isDir) walk(c);
        else out.push(c);
      }
    };
    walk(this.root);
    this.folders.length = 0;
    return (this.allFiles = out);
  }

  /** The find label of a file: "{TYPE} {name}". */
  label(node: TreeNode): string {
    const n = node as Node;
    return (n.label ??= snapshotLabel(n.path));
  }

  /**
   * The tree with only the given files, which come in the tree's order;
   * folders are copies holding the kept children in that same order.
   */
  keep(files: readonly TreeNode[]): TreeNode {
    const out: TreeNode = { ...this.root, children: [] };
    const copies = new Map<TreeNode, TreeNode>([[this.root, out]]);
    const copyOf = (n: Node): TreeNode => {
      let c = copies.get(n);
      if (c) return c;
      c = { name: n.name, path: n.path, isDir: true, children: [], size: n.size };
      copyOf(n.parent!).children.push(c);
      copies.set(n, c);
      return c;
    };
    // Files in the tree's order come folder by folder.
    let from: Node | null = null;
    let into = out;
    for (const f of files) {
      const p = (f as Node).parent!;
      if (p !== from) {
        from = p;
        into = copyOf(p);
      }
      into.children.push(f);
    }
    return out;
  }
}

export interface FindQuery {
  text: string;
  matchCase: boolean;
  wholeWord: boolean;
  regex: boolean;
}

/**
 * Whether every label that matches `next` also matches `prev`, so that the
 * matches of `next` can be looked for among those of `prev`: a literal text
 * made longer at its end, with the same options.
 */
export function narrows(prev: FindQuery, next: FindQuery): boolean {
  return (
    !prev.regex && !next.regex && !prev.wholeWord && !next.wholeWord && prev.matchCase === next.matchCase && prev.text !== '' && next.text.startsWith(prev.text)
  );
}

/** Puts the rest of a tree's folders in order while the page is idle; the result stops it. */
export function orderWhileIdle(t: SchemaTree): () => void {
  let stopped = false;
  // jsdom and older engines have no idle callbacks: a short timer stands in.
  const idle = typeof globalThis.requestIdleCallback === 'function';
  let handle: number | ReturnType<typeof setTimeout> = 0;
  const next = () => {
    handle = idle ? requestIdleCallback(step) : setTimeout(() => step(null), 20);
  };
  const step = (deadline: IdleDeadline | null) => {
    if (stopped) return;
    const end = performance.now() + 8;
    const more = deadline ? () => deadline.timeRemaining() > 1 : () => performance.now() < end;
    if (!t.orderSome(more)) next();
  };
  next();
  return () => {
    stopped = true;
    if (idle) cancelIdleCallback(handle as number);
    else clearTimeout(handle);
  };
}
