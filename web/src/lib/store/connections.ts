// Connection management in the store: the editor tabs (one per connection),
// promoting, duplicating, deleting and unsharing, a row's Test and the
// collapsed groups of the Connections panel.

import { api } from '../api/client';
import { errorMessage } from '../api/errors';
import type { ConnectionView } from '../api/types';
import { duplicateSeed } from '../connections/form';
import { displayName, versionShort } from '../connections/text';
import type { StoreHost } from './host';
import { Tab } from './tab.svelte';

type ForgetConnectionHost = Pick<StoreHost, 'activeId' | 'schemaCache' | 'snapshots' | 'serverVersions' | 'tabs'>;
type RemoveConnectionHost = Pick<StoreHost, 'activeId' | 'dialogs' | 'reloadConnections' | 'notify' | 'schemaCache' | 'snapshots' | 'serverVersions' | 'tabs'>;
type UnshareConnectionHost = Pick<StoreHost, 'activeId' | 'dialogs' | 'reloadConnections' | 'notify'>;

function editorTitle(conn: Partial<ConnectionView> | undefined, seed?: Partial<ConnectionView>): string {
  return conn?.name || conn?.host || seed?.name || 'New connection';
}

/**
 * With an id: the connection's editor tab, activated when open, else opened
 * in the preview slot. Without one: a new pinned editor seeded with the
 * given values.
 */
export function openConnectionEditor(store: Pick<StoreHost, 'tabs' | 'connection'>, id: string | null, seed?: Partial<ConnectionView>): Tab {
  if (id) {
    const open = store.tabs.list.find((t) => t.kind === 'connection' && t.connEditId === id);
    if (open) {
      store.tabs.activeId = open.id;
      return open;
    }
    const tab = new Tab({ title: editorTitle(store.connection(id)), kind: 'connection', connectionId: null });
    tab.connEditId = id;
    tab.preview = true;
    store.tabs.replacePreviewSlot(tab);
    return tab;
  }
  const tab = new Tab({ title: editorTitle(undefined, seed), kind: 'connection', connectionId: null });
  tab.connSeed = seed ? { ...seed } : undefined;
  store.tabs.list.push(tab);
  store.tabs.activeId = tab.id;
  return tab;
}

/** Copies an environment or discovered connection into the saved ones. */
export async function promote(store: Pick<StoreHost, 'reloadConnections' | 'notify'>, conn: ConnectionView): Promise<ConnectionView | null> {
  try {
    const saved = await api.promoteConnection(conn.id);
    await store.reloadConnections();
    store.notify.showToast(`Saved to encrypted connections as "${saved.name}"`, 'info');
    return saved;
  } catch (e) {
    store.notify.reportError(`Copying ${displayName(conn) || conn.host} to the saved connections`, e, 'connection');
    return null;
  }
}

export function duplicateConnection(store: Pick<StoreHost, 'tabs' | 'connection'>, conn: ConnectionView): Tab {
  return openConnectionEditor(store, null, duplicateSeed(conn));
}

/** Tabs and caches on a connection that is gone: the tabs stay open, without it. */
function forgetConnection(store: ForgetConnectionHost, id: string): void {
  if (store.activeId === id) store.activeId = null;
  for (const t of store.tabs.list) {
    if (t.connectionId !== id) continue;
    const sid = t.sessionId;
    t.clearSession();
    t.connectionId = null;
    if (sid) void api.deleteSession(sid).catch(() => {});
  }
  const { [id]: _s, ...cache } = store.schemaCache;
  store.schemaCache = cache;
  const { [id]: _v, ...versions } = store.serverVersions;
  store.serverVersions = versions;
  // Its snapshot is checked afresh should it come back.
  store.snapshots.ensured.delete(id);
  const { [id]: _snap, ...snaps } = store.snapshots.info;
  store.snapshots.info = snaps;
}

export async function removeConnection(store: RemoveConnectionHost, conn: ConnectionView): Promise<boolean> {
  const name = displayName(conn) || conn.host;
  const ok = await store.dialogs.confirm({
    title: 'Delete connection',
    message: `"${name}" and its saved credentials will be removed. Open tabs keep their content.`,
    confirmLabel: 'Delete',
    danger: true,
  });
  if (!ok) return false;
  try {
    await api.deleteConnection(conn.id);
  } catch (e) {
    store.notify.reportError(`Deleting ${name}`, e, 'connection');
    return false;
  }
  forgetConnection(store, conn.id);
  await store.reloadConnections();
  return true;
}

export async function unshareConnection(store: UnshareConnectionHost, conn: ConnectionView): Promise<boolean> {
  const name = displayName(conn) || conn.host;
  const ok = await store.dialogs.confirm({
    title: 'Stop sharing',
    message: `"${name}" will disappear from your team's Shared connections, on every member's machine.`,
    confirmLabel: 'Stop sharing',
    danger: true,
  });
  if (!ok) return false;
  try {
    await api.cloudUnshare(conn.id);
  } catch (e) {
    store.notify.reportError(`Stop sharing ${name}`, e, 'connection');
    return false;
  }
  if (store.activeId === conn.id) store.activeId = null;
  store.notify.showToast(`"${name}" is no longer shared`, 'info');
  await store.reloadConnections();
  return true;
}

/** The target fields of a row's Test: no secrets, the server lends the stored ones by id. */
export function rowTestBody(c: ConnectionView): Record<string, unknown> {
  return {
    id: c.id,
    name: c.name,
    host: c.host,
    port: c.port,
    database: c.database,
    user: c.user,
    sslMode: c.sslMode ?? '',
    color: c.color ?? '',
    sslRootCert: c.sslRootCert ?? '',
    sslCert: c.sslCert ?? '',
    sslKey: c.sslKey ?? '',
    sshEnabled: !!c.sshEnabled,
    sshHost: c.sshHost ?? '',
    sshPort: c.sshPort ?? 0,
    sshUser: c.sshUser ?? '',
    sshKeyFile: c.sshKeyFile ?? '',
    readOnly: !!c.readOnly,
    confirmWrites: !!c.confirmWrites,
  };
}

export async function testConnectionRow(store: Pick<StoreHost, 'reloadConnections' | 'notify'>, c: ConnectionView): Promise<void> {
  const name = c.name || c.host;
  try {
    const r = await api.testConnection(rowTestBody(c));
    store.notify.showToast(`Test connected to ${name}: ${versionShort(r.serverVersion ?? '')}`, 'info');
  } catch (e) {
    store.notify.reportError(`Testing ${name}`, e, 'connection');
  }
  await store.reloadConnections();
}

export function toggleConnGroup(store: Pick<StoreHost, 'connGroupsCollapsed'>, key: string): void {
  const set = new Set(store.connGroupsCollapsed);
  if (set.has(key)) set.delete(key);
  else set.add(key);
  store.connGroupsCollapsed = [...set];
}

/** The message of a failure, for the editor's own status line. */
export { errorMessage };

/** Opens a workspace file as a pinned tab (the source file of a discovered connection). */
export async function openWorkspaceFile(store: Pick<StoreHost, 'tabs' | 'notify'>, path: string): Promise<void> {
  const open = store.tabs.list.find((t) => t.filePath === path && !t.fileRoot);
  if (open) {
    open.preview = false;
    store.tabs.activeId = open.id;
    return;
  }
  try {
    const r = await api.readFile(path, 'workspace');
    const title = path.split('/').pop() || path;
    const tab = new Tab({ sql: r?.content ?? '', title, filePath: path, connectionId: null });
    tab.savedSql = tab.sql;
    store.tabs.list.push(tab);
    store.tabs.activeId = tab.id;
  } catch (e) {
    store.notify.reportError(`Opening ${path}`, e, 'files');
  }
}
