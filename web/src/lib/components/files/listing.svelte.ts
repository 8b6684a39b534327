// One file root's listing as a tree shows it: the entries, a schema
// snapshot's dependencies, and whether a listing is on the way or failed.
// Only the reply to the latest request is applied.

import { errorMessage } from '../../api/errors';
import type { FileEntry } from '../../files/tree';
import type { AppStore } from '../../store/app.svelte';
import type { SchemaDeps } from '../../store/fileops';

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

  async load(q: ListingQuery, onSchemaEntries?: (paths: string[]) => void): Promise<void> {
    const seq = ++this.seq;
    if (q.empty) {
      this.entries = [];
      this.deps = { deps: {}, usedBy: {} };
      this.loading = false;
      return;
    }
    this.loading = true;
    try {
      const [r, d] = await Promise.all([
        this.store.files.list(q.glob, q.root, q.conn ?? ''),
        q.root === 'schema' && q.conn ? this.store.files.deps(q.conn) : Promise.resolve(null),
      ]);
      if (seq !== this.seq) return;
      this.entries = r.files;
      this.truncated = r.truncated;
      this.loadError = '';
      this.deps = { deps: d?.deps ?? {}, usedBy: d?.usedBy ?? {} };
      if (q.root === 'schema') onSchemaEntries?.(this.entries.filter((e) => !e.dir).map((e) => e.path));
    } catch (e) {
      if (seq !== this.seq) return;
      this.loadError = errorMessage(e);
      this.entries = [];
    } finally {
      if (seq === this.seq) this.loading = false;
    }
  }
}
