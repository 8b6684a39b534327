// One file root's listing as a tree shows it: the entries, a schema
// snapshot's dependencies, and whether a listing is on the way or failed.
// Only the reply to the latest request is applied.

import { errorMessage } from '../../api/errors';
import type { FileEntry } from '../../files/tree';
import type { AppStore } from '../../store/app.svelte';
import type { FileListing, SchemaDeps } from '../../store/fileops.svelte';

export interface ListingQuery {
  root: 'workspace' | 'scripts' | 'schema';
  glob: string;
  conn: string | null;
  /** Nothing to list (no workspace, or a schema root without a connection). */
  empty: boolean;
}

const NO_DEPS: SchemaDeps = { deps: {}, usedBy: {} };

export class TreeListing {
  entries = $state.raw<FileEntry[]>([]);
  deps = $state.raw<SchemaDeps>(NO_DEPS);
  loading = $state(false);
  loadError = $state('');
  truncated = $state(false);
  private seq = 0;

  constructor(private readonly store: Pick<AppStore, 'files'>) {}

  async load(q: ListingQuery, onSchemaEntries?: (entries: readonly FileEntry[]) => void): Promise<void> {
    const seq = ++this.seq;
    if (q.empty) {
      this.entries = [];
      this.deps = { deps: {}, usedBy: {} };
      this.loading = false;
      return;
    }
    this.loading = true;
    // The listing shows as soon as it is in. The dependencies are asked for
    // beside it but read once the listing is on screen: their answer is about
    // as big as the listing's, and read with it, it would hold back the
    // tree's first frame.
    const listReply = this.store.files.list(q.glob, q.root, q.conn ?? '');
    let shown = () => {};
    const onScreen = new Promise<void>((resolve) => (shown = resolve));
    const depsReply = q.root === 'schema' && q.conn ? this.store.files.deps(q.conn, onScreen) : Promise.resolve(null);
    const listed = await this.apply(seq, q, listReply, onSchemaEntries);
    if (!listed) {
      // A stale or failed listing lets the dependencies' answer be read (and dropped) at once.
      shown();
      return;
    }
    void afterPaint().then(shown);
    const d = await depsReply;
    if (seq !== this.seq) return;
    const next = { deps: d?.deps ?? {}, usedBy: d?.usedBy ?? {} };
    if (!sameDeps(this.deps, next)) this.deps = next;
  }

  /** Applies the listing's reply if it is still the latest; false when it is not or failed. */
  private async apply(seq: number, q: ListingQuery, reply: Promise<FileListing>, onSchemaEntries?: (entries: readonly FileEntry[]) => void): Promise<boolean> {
    try {
      const r = await reply;
      if (seq !== this.seq) return false;
      // The same listing again keeps the entries as they are: nothing is rebuilt.
      if (!sameEntries(this.entries, r.files)) {
        this.entries = r.files;
        if (q.root === 'schema') onSchemaEntries?.(this.entries);
      }
      this.truncated = r.truncated;
      this.loadError = '';
      this.loading = false;
      return true;
    } catch (e) {
      if (seq !== this.seq) return false;
      this.loadError = errorMessage(e);
      this.entries = [];
      this.loading = false;
      return false;
    }
  }
}

/**
 * Resolves after the next frame has been drawn; at once where there are no
 * frames (a hidden page), and after a second at most (a page hidden since).
 */
function afterPaint(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') return Promise.resolve();
  return new Promise((resolve) => {
    const late = setTimeout(resolve, 1000);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(late);
        resolve();
      }, 0),
    );
  });
}

function sameEntries(a: readonly FileEntry[], b: readonly FileEntry[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i], y = b[i];
    if (x.path !== y.path || !!x.dir !== !!y.dir || (x.size ?? 0) !== (y.size ?? 0)) return false;
  }
  return true;
}

function sameLists(a: Record<string, string[]>, b: Record<string, string[]>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) {
    const x = a[k], y = b[k];
    if (!y || x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  }
  return true;
}

const sameDeps = (a: SchemaDeps, b: SchemaDeps) => sameLists(a.deps, b.deps) && sameLists(a.usedBy, b.usedBy);
