// The saved connections: the list the server reports, the schema browser's
// pick, what is known of each server (its version, the completion schema),
// the editor tabs (one per connection) and what they send (a test of the form
// as typed, a save, the name and description of a connection the user does
// not own), promoting, duplicating, deleting and unsharing, a row's Test, the
// collapsed groups of the Connections panel, and the monitoring of a
// connection's server (its backends and its statement statistics).

import { api } from '../api/client';
import { errorMessage, isSessionExpired, listingWithoutSaved } from '../api/errors';
import type { ConnectionView, SchemaInfo } from '../api/types';
import { duplicateSeed, rowTestBody } from '../connections/form';
import { displayName, versionShort } from '../connections/text';
import { connName } from '../format/text';
import type { Dialogs } from './dialogs.svelte';
import type { Layout } from './layout.svelte';
import type { Notifications } from './notify.svelte';
import type { TabSessions } from './sessions';
import { isSqlTab, Tab } from './tab.svelte';
import type { Tabs } from './tabs.svelte';

/** What the connections learn from, and tell, the rest of the application. */
export interface ConnectionEvents {
  /** The workspace directory ('' for none): a pick there is remembered for it. */
  workspace(): string;
  /** The connection named by the environment at start ('' for none). */
  envConnectionId(): string;
  /** The value in effect for a settings key. */
  setting(key: string): unknown;
  /** A tab's connection changed (its file remembers it). */
  connectionChanged(tab: Tab): void;
  /** The schema browser's connection changed by hand: its snapshot is checked. */
  picked(id: string): void;
  /** A connection is gone: what is known of its snapshot goes with it. */
  forgotten(id: string): void;
}

function editorTitle(conn: Partial<ConnectionView> | undefined, seed?: Partial<ConnectionView>): string {
  return conn?.name || conn?.host || seed?.name || 'New connection';
}

export interface TestReply {
  serverVersion: string;
  lastConnected?: number;
  connectCount?: number;
}

export class Connections {
  list = $state<ConnectionView[]>([]);
  /**
   * Why the saved connections could not be read (the keyring stayed locked),
   * while the list holds only those that need no vault; null once read.
   */
  savedUnavailable = $state<string | null>(null);
  /** A listing is on its way (the keyring may be asking for its password). */
  listing = $state(false);
  /** The schema browser's connection. */
  activeId = $state<string | null>(null);
  /** Each connection's schema, for completion. */
  schemaCache = $state.raw<Record<string, SchemaInfo[]>>({});
  serverVersions = $state<Record<string, string>>({});
  schemaLoading = $state(false);
  /** The connection groups folded in the connections panel. */
  groupsCollapsed = $state.raw<string[]>([]);
  /** A connection whose start-up check failed: its editor opens. */
  connectFix = $state.raw<{ conn: string; error: string } | null>(null);
  /** Set at start when a connection was picked for the schema browser. */
  startupPick: string | null = null;
  /** Connections whose completion schema is being read without a tab session. */
  private completionLoads = new Set<string>();

  constructor(
    private readonly notify: Notifications,
    private readonly dialogs: Dialogs,
    private readonly tabs: Tabs,
    private readonly sessions: TabSessions,
    private readonly layout: Layout,
    private readonly events: ConnectionEvents,
  ) {}

  // ---------------------------------------------------------------- reading

  byId(id: string | null | undefined): ConnectionView | undefined {
    if (!id) return undefined;
    return this.list.find((c) => c.id === id);
  }

  name(id: string | null | undefined): string {
    return connName(this.byId(id), id ?? '');
  }

  /** The first saved connection's id or name match; ids win. */
  findByRef(ref: string): ConnectionView | undefined {
    return this.list.find((c) => c.id === ref) ?? this.list.find((c) => !c.origin && c.name === ref);
  }

  async reload(): Promise<void> {
    try {
      this.take(await this.fetchList());
    } catch (e) {
      this.notify.reportError('Loading connections', e, 'connection');
    }
  }

  /**
   * The server's list. Without the vault the listing fails, yet still gives
   * the connections that need none: those are listed, and the failure is
   * kept (the panel says the saved ones wait for the keyring) and logged.
   */
  async fetchList(): Promise<ConnectionView[] | null> {
    this.listing = true;
    try {
      const list = await api.listConnections();
      this.savedUnavailable = null;
      return Array.isArray(list) ? list : null;
    } catch (e) {
      const partial = listingWithoutSaved(e);
      if (!partial) throw e;
      this.savedUnavailable = errorMessage(e);
      this.notify.reportError('Loading the saved connections', e, 'connection');
      return partial as ConnectionView[];
    } finally {
      this.listing = false;
    }
  }

  /** Takes a list the server gave. */
  take(list: ConnectionView[] | null): void {
    if (list) this.list = list;
  }

  // ------------------------------------------------------------ the pick

  /** Start-up: the environment's connection, else the directory's default, else the one remembered for it. */
  autoSelect(dirConnection: string): void {
    const env = this.events.envConnectionId();
    if (env && this.byId(env)) {
      this.pick(env, { startup: true });
      return;
    }
    const dflt = this.events.setting('connection.default');
    if (typeof dflt === 'string' && dflt !== '') {
      const c = this.findByRef(dflt);
      if (c) this.pick(c.id, { startup: true });
      else this.notify.showToast(`Directory default connection "${dflt}" was not found`);
      return;
    }
    if (dirConnection) {
      const c = this.findByRef(dirConnection);
      if (c) this.pick(c.id, { startup: true });
    }
  }

  pick(id: string, opts: { startup?: boolean } = {}): void {
    if (this.activeId !== id) {
      this.activeId = id;
      this.notify.log.info(`Selected ${this.name(id)} for the schema browser`, 'connection');
      const c = this.byId(id);
      if (this.events.workspace() && c && c.origin !== 'env') void api.rememberDirConnection(id).catch(() => {});
    }
    this.layout.sideTab = 'schema';
    const tab = this.tabs.active;
    if (tab && isSqlTab(tab) && (tab.detached || !tab.connectionId)) {
      tab.detached = false;
      tab.connectionId = id;
      this.events.connectionChanged(tab);
    }
    if (opts.startup) this.startupPick = id;
    else this.events.picked(id);
  }

  clearActive(): void {
    this.activeId = null;
  }

  async disconnect(id: string | null = this.activeId): Promise<void> {
    if (!id) return;
    await api.disconnect(id);
    this.notify.log.info(`Disconnected from ${this.name(id)}`, 'connection');
    if (this.activeId === id) this.activeId = null;
    for (const t of this.tabs.list) if (t.connectionId === id) t.clearSession();
    const { [id]: _drop, ...rest } = this.schemaCache;
    this.schemaCache = rest;
    const { [id]: _v, ...versions } = this.serverVersions;
    this.serverVersions = versions;
    await this.reload();
  }

  // ---------------------------------------------------------- the editors

  /**
   * With an id: the connection's editor tab, activated when open, else opened
   * in the preview slot. Without one: a new pinned editor seeded with the
   * given values.
   */
  openEditor(id: string | null, seed?: Partial<ConnectionView>): Tab {
    if (id) {
      const open = this.tabs.list.find((t) => t.kind === 'connection' && t.connEditId === id);
      if (open) {
        this.tabs.activeId = open.id;
        return open;
      }
      const tab = new Tab({ title: editorTitle(this.byId(id)), kind: 'connection', connectionId: null });
      tab.connEditId = id;
      tab.preview = true;
      this.tabs.replacePreviewSlot(tab);
      return tab;
    }
    const tab = new Tab({ title: editorTitle(undefined, seed), kind: 'connection', connectionId: null });
    tab.connSeed = seed ? { ...seed } : undefined;
    this.tabs.list.push(tab);
    this.tabs.activeId = tab.id;
    return tab;
  }

  /** Connects once with the editor's form as typed and answers the server's version. */
  testForm(body: unknown): Promise<TestReply> {
    return api.testConnection(body);
  }

  save(payload: unknown): Promise<ConnectionView> {
    return api.saveConnection(payload);
  }

  /** The name and description of a connection the user does not own. */
  async setMeta(identity: string, name: string, description: string, id?: string): Promise<void> {
    await api.setConnMeta(identity, name, description, id);
  }

  duplicate(conn: ConnectionView): Tab {
    return this.openEditor(null, duplicateSeed(conn));
  }

  /** Copies an environment or discovered connection into the saved ones. */
  async promote(conn: ConnectionView): Promise<ConnectionView | null> {
    try {
      const saved = await api.promoteConnection(conn.id);
      await this.reload();
      this.notify.showToast(`Saved to encrypted connections as "${saved.name}"`, 'info');
      return saved;
    } catch (e) {
      this.notify.reportError(`Copying ${displayName(conn) || conn.host} to the saved connections`, e, 'connection');
      return null;
    }
  }

  async remove(conn: ConnectionView): Promise<boolean> {
    const name = displayName(conn) || conn.host;
    const ok = await this.dialogs.confirm({
      title: 'Delete connection',
      message: `"${name}" and its saved credentials will be removed. Open tabs keep their content.`,
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!ok) return false;
    try {
      await api.deleteConnection(conn.id);
    } catch (e) {
      this.notify.reportError(`Deleting ${name}`, e, 'connection');
      return false;
    }
    this.forget(conn.id);
    await this.reload();
    return true;
  }

  /** Tabs and caches on a connection that is gone: the tabs stay open, without it. */
  private forget(id: string): void {
    if (this.activeId === id) this.activeId = null;
    for (const t of this.tabs.list) {
      if (t.connectionId !== id) continue;
      const sid = t.sessionId;
      t.clearSession();
      t.connectionId = null;
      if (sid) void api.deleteSession(sid).catch(() => {});
    }
    const { [id]: _s, ...cache } = this.schemaCache;
    this.schemaCache = cache;
    const { [id]: _v, ...versions } = this.serverVersions;
    this.serverVersions = versions;
    this.events.forgotten(id);
  }

  async unshare(conn: ConnectionView): Promise<boolean> {
    const name = displayName(conn) || conn.host;
    const ok = await this.dialogs.confirm({
      title: 'Stop sharing',
      message: `"${name}" will disappear from your team's Shared connections, on every member's machine.`,
      confirmLabel: 'Stop sharing',
      danger: true,
    });
    if (!ok) return false;
    try {
      await api.cloudUnshare(conn.id);
    } catch (e) {
      this.notify.reportError(`Stop sharing ${name}`, e, 'connection');
      return false;
    }
    if (this.activeId === conn.id) this.activeId = null;
    this.notify.showToast(`"${name}" is no longer shared`, 'info');
    await this.reload();
    return true;
  }

  async testRow(c: ConnectionView): Promise<void> {
    const name = c.name || c.host;
    try {
      const r = await api.testConnection(rowTestBody(c));
      this.notify.showToast(`Test connected to ${name}: ${versionShort(r.serverVersion ?? '')}`, 'info');
    } catch (e) {
      this.notify.reportError(`Testing ${name}`, e, 'connection');
    }
    await this.reload();
  }

  toggleGroup(key: string): void {
    const set = new Set(this.groupsCollapsed);
    if (set.has(key)) set.delete(key);
    else set.add(key);
    this.groupsCollapsed = [...set];
  }

  // ---------------------------------------------------------- monitoring

  /** The backends of a connection's server. */
  activity(connectionId: string): Promise<unknown[]> {
    return api.activity(connectionId);
  }

  /** Cancels a backend's query, or terminates the backend. */
  async killBackend(connectionId: string, pid: number, terminate: boolean): Promise<void> {
    await api.killBackend(connectionId, pid, terminate);
  }

  /** pg_stat_statements of a connection's server in an order ('total', 'mean', ...). */
  statements(connectionId: string, order: string): Promise<unknown> {
    return api.statements(connectionId, order);
  }

  async resetStatements(connectionId: string): Promise<void> {
    await api.resetStatements(connectionId);
  }

  // ------------------------------------------------- servers and schemas

  /** A tab's session opened: the server's version is known, and the schema is read once per connection. */
  sessionOpened(tab: Tab, connId: string, serverVersion: string): void {
    this.serverVersions = { ...this.serverVersions, [connId]: serverVersion };
    this.notify.log.info(`Connected to ${this.name(connId)} (tab "${tab.title}")`, 'connection');
    void this.reload();
    if (!this.schemaCache[connId]) void this.loadSchemaFor(connId).catch(() => {});
  }

  /**
   * Completion needs the schema of a tab's connection as soon as the tab has
   * one, before its first run opened a session: read it through a session of
   * its own, closed again at once, unless a tab session can serve it.
   */
  async ensureCompletionSchema(tab: Tab): Promise<void> {
    const id = this.tabs.connId(tab);
    if (!id || this.schemaCache[id] || this.completionLoads.has(id)) return;
    if (this.sessions.forConnection(id)) return this.loadSchemaFor(id);
    // A tab session on the way reads the schema itself once it is open.
    const pending = this.sessions.opening(id);
    if (pending) return void (await pending.catch(() => {}));
    this.completionLoads.add(id);
    try {
      const r = await api.createSession(id, 'schema', 'completion');
      try {
        const tree = await api.sessionSchema(r.sessionId);
        if (!this.schemaCache[id] && this.list.some((c) => c.id === id))
          this.schemaCache = { ...this.schemaCache, [id]: Array.isArray(tree) ? tree : [] };
      } finally {
        void api.deleteSession(r.sessionId).catch(() => {});
      }
    } finally {
      this.completionLoads.delete(id);
    }
  }

  /**
   * Reads a connection's schema through a tab session on it. When the server
   * lost that session, the tabs drop it and the read goes once more through
   * another live one, if any; no session is opened for it.
   */
  async loadSchemaFor(id: string, retried = false): Promise<void> {
    const sid = this.sessions.forConnection(id);
    if (!sid) return;
    this.schemaLoading = true;
    try {
      const tree = await api.sessionSchema(sid);
      this.schemaCache = { ...this.schemaCache, [id]: Array.isArray(tree) ? tree : [] };
    } catch (e) {
      if (isSessionExpired(e) && !retried) {
        this.sessions.dropDead([sid]);
        await this.loadSchemaFor(id, true);
        return;
      }
      throw e;
    } finally {
      this.schemaLoading = false;
    }
  }
}

/** The message of a failure, for the editor's own status line. */
export { errorMessage };

/** Opens a workspace file as a pinned tab (the source file of a discovered connection). */
export async function openWorkspaceFile(store: { tabs: Tabs; notify: Notifications }, path: string): Promise<void> {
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
