// The store's schema snapshot operations: the status of a connection's
// snapshot, the once-per-page check, the (manual, automatic or start-up)
// refresh with its log and toast texts, schema tabs that refresh
// themselves, and the per-connection schema settings.

import { api } from '../api/client';
import { errorMessage } from '../api/errors';
import type { SnapStatus } from '../api/types';
import type { StoreHost } from './host';
import { touchFiles } from './files';
import { formatCount, formatDuration } from '../format/text';

type EnsureSchemaSnapshotHost = Pick<StoreHost, 'connections' | 'explorer' | 'notify' | 'snapshots'>;
type RefreshSchemaSnapshotHost = Pick<StoreHost, 'connections' | 'explorer' | 'notify' | 'snapshots'>;

export type { SnapStatus };

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function applySnapStatus(store: Pick<StoreHost, 'snapshots' | 'connections'>, conn: string, s: SnapStatus): void {
  store.snapshots.info = {
    ...store.snapshots.info,
    [conn]: {
      generatedAt: num(s.generatedAt),
      durationMs: num(s.durationMs),
      checkedAt: num(s.checkedAt),
      checkDurationMs: num(s.checkDurationMs),
      objectCount: num(s.objectCount),
      dir: typeof s.dir === 'string' ? s.dir : '',
    },
  };
  if (s.serverVersion) store.connections.serverVersions = { ...store.connections.serverVersions, [conn]: `PostgreSQL ${s.serverVersion}` };
}

export async function ensureSchemaSnapshot(store: EnsureSchemaSnapshotHost, conn: string): Promise<void> {
  if (store.snapshots.ensured.has(conn)) return;
  store.snapshots.ensured.add(conn);
  const startup = store.connections.startupPick === conn;
  if (startup) store.connections.startupPick = null;
  try {
    const s = await api.schemaStatus(conn);
    if (s?.exists) applySnapStatus(store, conn, s);
  } catch {
    // the refresh below reports what is wrong
  }
  await refreshSchemaSnapshot(store, conn, { force: false, startup });
}

export interface RefreshOptions {
  force?: boolean;
  startup?: boolean;
  auto?: boolean;
  manual?: boolean;
}

export function snapshotName(store: Pick<StoreHost, 'connections'>, conn: string): string {
  return store.connections.name(conn);
}

export async function refreshSchemaSnapshot(store: RefreshSchemaSnapshotHost, conn: string | null, opts: RefreshOptions = {}): Promise<void> {
  if (!conn || store.snapshots.building) return;
  store.snapshots.building = true;
  const name = snapshotName(store, conn);
  try {
    const s = (await api.schemaRefresh(conn, !!opts.force)) ?? {};
    applySnapStatus(store, conn, s);
    if (conn in store.snapshots.failed) {
      const { [conn]: _gone, ...rest } = store.snapshots.failed;
      store.snapshots.failed = rest;
    }
    touchFiles(store, 'schema');
    const text = s.changed
      ? `Schema refreshed for ${name}: ${formatCount(num(s.objectCount))} objects in ${formatDuration(num(s.durationMs))}`
      : `Schema unchanged for ${name} (checked in ${formatDuration(num(s.checkDurationMs))})`;
    if (!(opts.auto && !s.changed)) {
      store.notify.log.info(opts.manual && !s.changed ? `${text}; Shift+click Refresh to force a full rebuild` : text, 'schema');
    }
    if (opts.manual) {
      const toast = s.changed ? text : `Schema is up to date (${name}); Shift+click Refresh to force a rebuild`;
      store.notify.toast = { message: toast, kind: 'info' };
      showToastOnly(store, toast);
    }
  } catch (e) {
    // The panel says so until a refresh succeeds: the snapshot it shows is
    // older than the server's schema may be.
    store.snapshots.failed = { ...store.snapshots.failed, [conn]: { at: Date.now(), message: errorMessage(e) } };
    store.notify.reportError(`Refreshing the schema for ${name}${opts.startup ? ' on startup' : ''}`, e, 'schema');
    if (opts.startup && store.connections.byId(conn)) store.connections.connectFix = { conn, error: errorMessage(e) };
  } finally {
    store.snapshots.building = false;
  }
}

// The manual check already logged its text; its toast shows without a second entry.
let toastTimer: ReturnType<typeof setTimeout> | null = null;
function showToastOnly(store: Pick<StoreHost, 'notify'>, message: string): void {
  store.notify.toast = { message, kind: 'info' };
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    if (store.notify.toast?.message === message) store.notify.toast = null;
    toastTimer = null;
  }, 4000);
}

export async function refreshSchemaTab(store: Pick<StoreHost, 'explorer' | 'notify' | 'tabs'>, tabId: number): Promise<void> {
  const tab = store.tabs.list.find((t) => t.id === tabId);
  if (!tab || tab.fileRoot !== 'schema' || !tab.filePath || !tab.connectionId) return;
  const path = tab.filePath;
  try {
    const r = await api.schemaRefreshObject(tab.connectionId, path);
    if (!r || r.missing) return;
    if (store.tabs.list.includes(tab) && tab.filePath === path && (r.changed || r.content !== tab.sql)) {
      tab.sql = r.content;
      tab.savedSql = r.content;
      if (tab.preview) tab.previewSql = r.content;
    }
    if (r.changed) touchFiles(store, 'schema');
  } catch (e) {
    store.notify.reportError(`Refreshing ${path}`, e, 'schema');
  }
}

export function schemaSetting(store: Pick<StoreHost, 'explorer' | 'settings'>, key: string, conn: string | null): unknown {
  const o = conn ? store.explorer.schemaFiles.connSettingsByConn[conn] : undefined;
  if (o && key in o) return o[key];
  return store.settings.get(key);
}

export function setSchemaConnSetting(store: Pick<StoreHost, 'explorer'>, conn: string, key: string, value: unknown): void {
  const all = { ...store.explorer.schemaFiles.connSettingsByConn };
  const mine = { ...(all[conn] ?? {}) };
  if (value === null || value === undefined) delete mine[key];
  else mine[key] = value;
  if (Object.keys(mine).length === 0) delete all[conn];
  else all[conn] = mine;
  store.explorer.schemaFiles = { ...store.explorer.schemaFiles, connSettingsByConn: all };
}

/** Minutes between automatic checks for the connection, 0 for none. */
export function autoRefreshMinutes(store: Pick<StoreHost, 'explorer' | 'settings'>, conn: string | null): number {
  const v = Number(schemaSetting(store, 'schema.autoRefresh', conn));
  return Number.isFinite(v) && v > 0 ? v : 0;
}
