// The application's single reactive store. Every view reads and writes it;
// the run flow, the grid edits and the session document hang off it in the
// files next to this one.

import { api } from '../api/client';
import { errorMessage, isSessionExpired } from '../api/errors';
import type { ConnectionView, MutateRequest, SchemaInfo, SettingsPayload } from '../api/types';
import { AppLog } from './log.svelte';
import { markResultExpired, type QueryResult } from './results.svelte';
import { cancelRun, explainActive, mutateRow, runQuery } from './run';
import { loadSession } from './session';
import { finiteNumber, resolveSetting } from './settings';
import { isSqlTab, Tab, type TabKind } from './tab.svelte';
import { connName } from './text';

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel?: string;
  danger?: boolean;
}

export interface ConfirmRequest extends ConfirmOptions {
  resolve: (ok: boolean) => void;
}

export type SideTab = 'connections' | 'schema' | 'files' | 'snippets';

/** What the mounted editor offers the shell and the store. */
export interface EditorHost {
  runText(): { text: string; scope: 'selection' | 'all' };
  getViewState(): unknown;
  focus(): void;
  /** Offsets of the selection and the cursor in the editor's text. */
  selectionOffsets(): { start: number; end: number; cursor: number };
  editCommand(name: string): boolean;
  toolbarCommand(name: string): void;
}

export class AppStore {
  // Connections and the schema browser
  connections = $state<ConnectionView[]>([]);
  activeId = $state<string | null>(null);
  schemaCache = $state.raw<Record<string, SchemaInfo[]>>({});
  serverVersions = $state<Record<string, string>>({});
  schemaLoading = $state(false);

  // Editor tabs
  tabs = $state<Tab[]>([]);
  activeTabId = $state(0);
  /** Tab id to its pending session creation; one in flight per tab. */
  readonly sessionCreations = new Map<number, Promise<string>>();

  // Shared services
  toast = $state<{ message: string; kind: string } | null>(null);
  confirmState = $state<ConfirmRequest | null>(null);
  planRequest = $state<{ connectionId: string; sql: string } | null>(null);
  private toastTimer: ReturnType<typeof setTimeout> | null = null;

  // Status of neighbouring services
  cloud = $state<{ signedIn: boolean; email?: string; team?: string }>({ signedIn: false });
  aiConfigured = $state(false);
  aiModel = $state('');
  aiModels = $state<string[]>([]);

  // Copied from meta at start
  version = $state('');
  workspace = $state('');
  globalDir = $state('');
  exeDir = $state('');
  os = $state('');
  scriptsDir = $state('');
  envConnectionId = $state('');
  termSupported = $state(false);
  devInspect = $state(false);

  // Settings scopes
  settings = $state.raw<SettingsPayload>({ global: {}, local: {}, globalPath: '', localPath: '' });
  settingsLoaded = $state(false);

  // Layout (restored from the session document)
  sidebarWidth = $state(270);
  sidebarCollapsed = $state(false);
  sideTab = $state<SideTab>('connections');
  sideTabOrder = $state<SideTab[]>(['connections', 'schema', 'files', 'snippets']);
  editorFraction = $state(0.42);
  panelOpen = $state(false);
  panelTab = $state<'terminal' | 'log'>('terminal');
  panelFraction = $state(0.3);
  resultsView = $state<'tabs' | 'split'>('tabs');
  resultsSplit = $state(0.6);

  // Session document state
  sessionLoaded = $state(false);
  saving = $state(false);
  sessionSaves = $state(0);

  readonly log = new AppLog();
  /** The editor of the active tab, while one is mounted. */
  editor: EditorHost | null = null;
  /** Set at start when a connection was picked for the schema browser. */
  startupPick: string | null = null;

  constructor() {
    this.log.onError = () => {
      this.panelOpen = true;
      this.panelTab = 'log';
    };
  }

  // ---------------------------------------------------------------- reading

  get activeTab(): Tab | undefined {
    return this.tabs.find((t) => t.id === this.activeTabId);
  }

  get theme(): 'dark' | 'light' {
    return this.setting('theme') === 'light' ? 'light' : 'dark';
  }

  connection(id: string | null | undefined): ConnectionView | undefined {
    if (!id) return undefined;
    return this.connections.find((c) => c.id === id);
  }

  connectionName(id: string | null | undefined): string {
    return connName(this.connection(id), id ?? '');
  }

  setting(key: string): unknown {
    return resolveSetting(this.settings, key);
  }

  numSetting(key: string): number | undefined {
    return finiteNumber(this.setting(key));
  }

  sqlTab(tab: Tab | undefined | null): boolean {
    return isSqlTab(tab);
  }

  tabConnId(tab: Tab | undefined | null): string | null {
    if (!tab || tab.detached || !isSqlTab(tab)) return null;
    return tab.connectionId ?? this.activeId;
  }

  liveSessionIds(): string[] {
    const ids: string[] = [];
    for (const t of this.tabs) if (t.sessionId) ids.push(t.sessionId);
    return ids;
  }

  sessionForConnection(id: string): string | null {
    for (const t of this.tabs) if (t.connectionId === id && t.sessionId) return t.sessionId;
    return null;
  }

  /** The first saved connection's id or name match; ids win. */
  findByRef(ref: string): ConnectionView | undefined {
    return this.connections.find((c) => c.id === ref) ?? this.connections.find((c) => !c.origin && c.name === ref);
  }

  // --------------------------------------------------------------- start-up

  async init(): Promise<void> {
    const [meta, conns] = await Promise.all([
      api.meta().catch((e) => {
        this.reportError('Loading the workspace information', e, 'quelt');
        return null;
      }),
      api.listConnections().catch((e) => {
        this.reportError('Loading connections', e, 'connection');
        return [] as ConnectionView[];
      }),
    ]);
    if (meta) {
      this.version = meta.version ?? '';
      this.workspace = meta.workspace ?? '';
      this.globalDir = meta.globalDir ?? '';
      this.exeDir = meta.exeDir ?? '';
      this.os = meta.os ?? '';
      this.scriptsDir = meta.scriptsDir ?? '';
      this.envConnectionId = meta.envConnectionId ?? '';
      this.termSupported = meta.termSupported ?? false;
      this.devInspect = meta.devInspect ?? false;
    }
    if (!this.termSupported) this.panelTab = 'log';
    this.connections = Array.isArray(conns) ? conns : [];

    void this.log.load().then(() => {
      if (this.workspace) this.log.startPersisting();
    });
    await this.loadSettings();
    this.autoSelectConnection(meta?.dirConnection ?? '');
    await loadSession(this);

    void api
      .aiStatus()
      .then((s) => {
        this.aiConfigured = !!s?.configured;
        this.aiModel = s?.model ?? '';
        this.aiModels = Array.isArray(s?.models) ? s.models : [];
      })
      .catch(() => {});
    void api
      .cloudStatus()
      .then((s) => {
        if (s) this.cloud = s;
      })
      .catch(() => {});
  }

  async loadSettings(): Promise<void> {
    try {
      const s = await api.settings();
      this.settings = { global: s?.global ?? {}, local: s?.local ?? {}, globalPath: s?.globalPath ?? '', localPath: s?.localPath ?? '', error: s?.error };
      if (s?.error) this.log.error(s.error, { source: 'settings', action: 'Reading the settings' });
    } catch (e) {
      this.reportError('Reading the settings', e, 'settings');
    } finally {
      this.settingsLoaded = true;
    }
  }

  async setSetting(scope: 'global' | 'local', key: string, value: unknown): Promise<void> {
    try {
      const s = await api.setSetting(scope, key, value);
      if (s) this.settings = { global: s.global ?? {}, local: s.local ?? {}, globalPath: s.globalPath, localPath: s.localPath, error: s.error };
    } catch (e) {
      this.reportError(`Saving the setting ${key}`, e, 'settings');
    }
  }

  setTheme(theme: 'dark' | 'light'): void {
    // Shown at once; the stored value follows.
    this.settings = { ...this.settings, global: { ...this.settings.global, theme } };
    void this.setSetting('global', 'theme', theme);
  }

  autoSelectConnection(dirConnection: string): void {
    if (this.envConnectionId && this.connection(this.envConnectionId)) {
      this.pickConnection(this.envConnectionId, { startup: true });
      return;
    }
    const dflt = this.setting('connection.default');
    if (typeof dflt === 'string' && dflt !== '') {
      const c = this.findByRef(dflt);
      if (c) this.pickConnection(c.id, { startup: true });
      else this.showToast(`Directory default connection "${dflt}" was not found`);
      return;
    }
    if (dirConnection) {
      const c = this.findByRef(dirConnection);
      if (c) this.pickConnection(c.id, { startup: true });
    }
  }

  async reloadConnections(): Promise<void> {
    try {
      const list = await api.listConnections();
      if (Array.isArray(list)) this.connections = list;
    } catch (e) {
      this.reportError('Loading connections', e, 'connection');
    }
  }

  // ----------------------------------------------------------- connections

  pickConnection(id: string, opts: { startup?: boolean } = {}): void {
    if (this.activeId !== id) {
      this.activeId = id;
      this.log.info(`Selected ${this.connectionName(id)} for the schema browser`, 'connection');
      const c = this.connection(id);
      if (this.workspace && c && c.origin !== 'env') void api.rememberDirConnection(id).catch(() => {});
    }
    this.sideTab = 'schema';
    const tab = this.activeTab;
    if (tab && isSqlTab(tab) && (tab.detached || !tab.connectionId)) {
      tab.detached = false;
      tab.connectionId = id;
    }
    if (opts.startup) this.startupPick = id;
  }

  clearActiveConnection(): void {
    this.activeId = null;
  }

  async disconnect(id: string | null = this.activeId): Promise<void> {
    if (!id) return;
    await api.disconnect(id);
    this.log.info(`Disconnected from ${this.connectionName(id)}`, 'connection');
    if (this.activeId === id) this.activeId = null;
    for (const t of this.tabs) if (t.connectionId === id) t.clearSession();
    const { [id]: _drop, ...rest } = this.schemaCache;
    this.schemaCache = rest;
    const { [id]: _v, ...versions } = this.serverVersions;
    this.serverVersions = versions;
    await this.reloadConnections();
  }

  // ---------------------------------------------------------- tab sessions

  ensureTabSession(tab: Tab): Promise<string> {
    if (tab.sessionId) return Promise.resolve(tab.sessionId);
    const pending = this.sessionCreations.get(tab.id);
    if (pending) return pending;
    const connId = tab.connectionId;
    if (!connId) return Promise.reject(new Error('no connection for this tab'));
    const p = (async () => {
      const r = await api.createSession(connId, 'tab', tab.title);
      if (!this.tabs.includes(tab) || tab.connectionId !== connId) {
        // The tab closed or changed connection while the session opened:
        // close it again rather than leave an orphan on the server.
        void api.deleteSession(r.sessionId).catch(() => {});
        throw new Error('the tab changed while its session was opening');
      }
      tab.sessionId = r.sessionId;
      tab.backendPid = r.backendPid ?? 0;
      tab.connectedAt = Date.now();
      tab.txStatus = 'idle';
      this.serverVersions = { ...this.serverVersions, [connId]: r.serverVersion };
      this.log.info(`Connected to ${this.connectionName(connId)} (tab "${tab.title}")`, 'connection');
      void this.reloadConnections();
      if (!this.schemaCache[connId]) void this.loadSchemaFor(connId).catch(() => {});
      return r.sessionId;
    })();
    this.sessionCreations.set(tab.id, p);
    const forget = () => {
      if (this.sessionCreations.get(tab.id) === p) this.sessionCreations.delete(tab.id);
    };
    p.then(forget, forget);
    return p;
  }

  private forgetSession(tab: Tab): void {
    const sid = tab.sessionId;
    tab.clearSession();
    if (sid) void api.deleteSession(sid).catch(() => {});
  }

  async setTabConnection(tab: Tab, id: string | null): Promise<void> {
    tab.detached = false;
    if (tab.connectionId === id && tab.sessionId) return;
    this.forgetSession(tab);
    tab.connectionId = id;
    if (id) {
      try {
        await this.ensureTabSession(tab);
      } catch (e) {
        this.showToast(errorMessage(e));
      }
    }
  }

  async toggleTabSession(tab: Tab): Promise<void> {
    if (tab.sessionId) {
      this.forgetSession(tab);
      await this.reloadConnections();
      return;
    }
    if (!this.tabConnId(tab)) {
      this.showToast('Pick a connection for this tab first');
      return;
    }
    if (!tab.connectionId) tab.connectionId = this.tabConnId(tab);
    try {
      await this.ensureTabSession(tab);
      await this.reloadConnections();
    } catch (e) {
      this.showToast(errorMessage(e));
    }
  }

  dropDeadSessions(ids: string[]): void {
    const dead = new Set(ids);
    for (const t of this.tabs) {
      if (!t.sessionId || !dead.has(t.sessionId)) continue;
      // The next run opens a fresh session; say so when a transaction was
      // open, or its statements would seem to continue it.
      if (t.txStatus === 'tx' || t.txStatus === 'failed')
        this.log.error(`The session of tab "${t.title}" and its open transaction were lost on the server`, {
          source: 'query',
        });
      t.clearSession();
    }
  }

  // ------------------------------------------------------------------ tabs

  newTab(sql = '', title = 'query', connectionId?: string | null, kind?: TabKind): Tab {
    const tab = new Tab({ sql, title, kind, connectionId: connectionId === undefined ? this.activeId : connectionId });
    this.tabs.push(tab);
    this.activeTabId = tab.id;
    if (tab.connectionId && isSqlTab(tab)) {
      this.ensureTabSession(tab).catch((e) => this.showToast(errorMessage(e)));
    }
    return tab;
  }

  openPreview(sql: string, title: string, connectionId: string | null): Tab {
    const tab = new Tab({ sql, title, connectionId });
    tab.preview = true;
    tab.previewSql = sql;
    this.replacePreviewSlot(tab);
    return tab;
  }

  replacePreviewSlot(tab: Tab): void {
    for (const t of this.tabs) if (t.preview && t.running) this.pinTab(t.id);
    const idx = this.tabs.findIndex((t) => t.preview);
    if (idx >= 0) {
      this.forgetSession(this.tabs[idx]);
      this.tabs[idx] = tab;
    } else {
      this.tabs.push(tab);
    }
    this.activeTabId = tab.id;
  }

  pinTab(id: number): void {
    const t = this.tabs.find((x) => x.id === id);
    if (!t) return;
    t.preview = false;
    t.previewSql = undefined;
  }

  moveTab(id: number, targetId: number, before: boolean): void {
    const from = this.tabs.findIndex((t) => t.id === id);
    if (from < 0 || !this.tabs.some((t) => t.id === targetId) || id === targetId) return;
    const [tab] = this.tabs.splice(from, 1);
    const to = this.tabs.findIndex((t) => t.id === targetId);
    this.tabs.splice(before ? to : to + 1, 0, tab);
    this.pinTab(id);
  }

  closeTab(id: number): void {
    const idx = this.tabs.findIndex((t) => t.id === id);
    if (idx < 0) return;
    const tab = this.tabs[idx];
    this.forgetSession(tab);
    this.sessionCreations.delete(tab.id);
    this.tabs.splice(idx, 1);
    if (this.activeTabId === id) {
      const next = this.tabs[idx] ?? this.tabs[this.tabs.length - 1];
      this.activeTabId = next ? next.id : 0;
    }
  }

  closeOtherTabs(id: number): void {
    for (const t of [...this.tabs]) if (t.id !== id) this.closeTab(t.id);
  }

  closeTabsRight(id: number): void {
    const idx = this.tabs.findIndex((t) => t.id === id);
    for (const t of this.tabs.slice(idx + 1)) this.closeTab(t.id);
  }

  closeTabsLeft(id: number): void {
    const idx = this.tabs.findIndex((t) => t.id === id);
    for (const t of this.tabs.slice(0, Math.max(0, idx))) this.closeTab(t.id);
  }

  // ---------------------------------------------------------- schema cache

  async loadSchemaFor(id: string, retried = false): Promise<void> {
    const sid = this.sessionForConnection(id);
    if (!sid) return;
    this.schemaLoading = true;
    try {
      const tree = await api.sessionSchema(sid);
      this.schemaCache = { ...this.schemaCache, [id]: Array.isArray(tree) ? tree : [] };
    } catch (e) {
      if (isSessionExpired(e) && !retried) {
        this.dropDeadSessions([sid]);
        await this.loadSchemaFor(id, true);
        return;
      }
      throw e;
    } finally {
      this.schemaLoading = false;
    }
  }

  // -------------------------------------------------------- runs and edits

  run(text?: string): Promise<void> {
    return runQuery(this, text);
  }

  cancel(tab: Tab | undefined = this.activeTab): Promise<void> {
    return cancelRun(this, tab);
  }

  mutate(body: MutateRequest): Promise<number> {
    return mutateRow(this, body);
  }

  explain(): Promise<void> {
    return explainActive(this);
  }

  markResultExpired(result: QueryResult): void {
    markResultExpired(result);
  }

  // -------------------------------------------------------------- services

  showToast(message: string, kind = 'error'): void {
    if (kind === 'error') {
      this.log.error(message);
      return;
    }
    this.toast = { message, kind };
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => {
      this.toast = null;
      this.toastTimer = null;
    }, 4000);
    this.log.info(message);
  }

  reportError(action: string, err: unknown, source?: string): void {
    this.log.error(errorMessage(err), { action, source });
  }

  confirm(opts: ConfirmOptions): Promise<boolean> {
    // A second request answers the first with "no" rather than leaving it hanging.
    this.confirmState?.resolve(false);
    return new Promise<boolean>((resolve) => {
      this.confirmState = { ...opts, resolve };
    });
  }

  resolveConfirm(value: boolean): void {
    const s = this.confirmState;
    this.confirmState = null;
    s?.resolve(value);
  }
}
