import type { TxStatus } from '../api/types';
import type { QueryResult } from './results.svelte';

export type TabKind = 'sql' | 'settings' | 'account' | 'connection';

let nextTabId = 1;

/** One editor tab. Ids start at 1 and only grow; 0 means no tab. */
export class Tab {
  readonly id: number;
  title = $state('query');
  kind = $state<TabKind | undefined>(undefined);
  sql = $state('');
  savedSql = $state<string | undefined>(undefined);
  filePath = $state<string | undefined>(undefined);
  fileRoot = $state<string | undefined>(undefined);
  connectionId = $state<string | null>(null);
  detached = $state(false);
  sessionId = $state<string | null>(null);
  backendPid = $state(0);
  connectedAt = $state(0);
  txStatus = $state<TxStatus | undefined>(undefined);
  running = $state(false);
  result = $state.raw<QueryResult | null>(null);
  error = $state<string | null>(null);
  preview = $state(false);
  previewSql = $state<string | undefined>(undefined);
  viewState = $state.raw<unknown>(undefined);
  resultsTab = $state<'results' | 'messages' | undefined>(undefined);
  connEditId = $state<string | undefined>(undefined);
  /** The values a new connection editor tab starts from (never stored). */
  connSeed = $state.raw<Record<string, unknown> | undefined>(undefined);

  constructor(init: Partial<Pick<Tab, 'title' | 'kind' | 'sql' | 'connectionId' | 'filePath' | 'fileRoot'>> = {}) {
    this.id = nextTabId++;
    if (init.title !== undefined) this.title = init.title;
    if (init.kind !== undefined) this.kind = init.kind;
    if (init.sql !== undefined) this.sql = init.sql;
    if (init.connectionId !== undefined) this.connectionId = init.connectionId;
    if (init.filePath !== undefined) this.filePath = init.filePath;
    if (init.fileRoot !== undefined) this.fileRoot = init.fileRoot;
  }

  clearSession(): void {
    this.sessionId = null;
    this.backendPid = 0;
    this.txStatus = undefined;
  }
}

/** An SQL tab: no other kind, not a schema object, no file or an .sql file. */
export function isSqlTab(tab: Tab | undefined | null): boolean {
  if (!tab) return false;
  if (tab.kind !== undefined && tab.kind !== 'sql') return false;
  if (tab.fileRoot === 'schema') return false;
  return !tab.filePath || tab.filePath.toLowerCase().endsWith('.sql');
}

/** A file tab whose text differs from what was last read or written (schema tabs never count). */
export function isDirtyFile(t: Tab): boolean {
  return !!t.filePath && t.fileRoot !== 'schema' && t.savedSql !== undefined && t.sql !== t.savedSql;
}
