// The application's store: the composition root that builds the services
// (notifications, dialogs, layout, settings, tabs, their sessions and runs,
// connections, the explorers' state, files, schema snapshots) and hands them
// to the views. Of its own it keeps only what the server reports at start,
// the assistant's, the account's and the MCP server's status and requests,
// the page's own (recent directories, the workspace switch, the beacons as
// the page goes away, the query history), and the state of the session
// document's saving. The helper files next to this one see it only through
// the shapes in host.ts.

import { api } from '../api/client';
import { sendPageHideBeacons, type PageHideOutcome, type PageHidePayload } from '../api/lifecycle';
import type { ConnectionView, HistoryEntry, RecentDir } from '../api/types';
import { Connections } from './connections.svelte';
import { Dialogs } from './dialogs.svelte';
import { Layout } from './layout.svelte';
import { Notifications } from './notify.svelte';
import { watchKeyringWait } from './keyring';
import { Runs } from './run';
import { TabSessions } from './sessions';
import { Tabs } from './tabs.svelte';
import type { EditorHost, StoreHost } from './host';
import { Explorer } from './explorer.svelte';
import { loadSession, SessionSaver, touchSessionFields } from './session';
import { Settings } from './settings.svelte';
import { Tab } from './tab.svelte';
import * as files from './files';
import { Snapshots } from './snapshots.svelte';
import { FileOps } from './fileops.svelte';

export type McpStatus = Awaited<ReturnType<typeof api.mcpStatus>>;

export class AppStore implements StoreHost {
  // Shared services
  readonly dialogs = new Dialogs();
  readonly notify = new Notifications(this.dialogs);

  // Editor tabs, their sessions and the runs on them
  readonly sessions: TabSessions = new TabSessions(this.notify, {
    tabs: () => this.tabs.list,
    connectionFor: (tab) => this.tabs.connId(tab),
    opened: (tab, connId, serverVersion) => this.connections.sessionOpened(tab, connId, serverVersion),
    connectionChanged: (tab) => files.rememberFileConn(this, tab),
    connectionsChanged: () => this.connections.reload(),
  });
  readonly tabs: Tabs = new Tabs(this.sessions, {
    defaultConnection: () => this.connections.activeId,
    closing: (tab) => files.rememberFileConn(this, tab),
  });
  readonly runs: Runs = new Runs(this.tabs, this.sessions, this.notify, this.dialogs, {
    connection: (id) => this.connections.byId(id),
    connectionName: (id) => this.connections.name(id),
    numSetting: (key) => this.settings.num(key),
    editor: () => this.editor,
    connectionChanged: (tab) => files.rememberFileConn(this, tab),
    schemaChanged: (id) => void this.connections.loadSchemaFor(id).catch(() => {}),
  });

  // The settings scopes
  readonly settings: Settings = new Settings(this.notify, this.tabs);
  // The window's layout (restored from the session document)
  readonly layout = new Layout(() => this.termSupported);
  // The saved connections, the schema browser's pick and what is known of each server
  readonly connections: Connections = new Connections(this.notify, this.dialogs, this.tabs, this.sessions, this.layout, {
    workspace: () => this.workspace,
    envConnectionId: () => this.envConnectionId,
    setting: (key) => this.settings.get(key),
    connectionChanged: (tab) => files.rememberFileConn(this, tab),
    picked: (id) => void this.snapshots.ensure(id),
    forgotten: (id) => this.snapshots.forget(id),
  });

  // Status of neighbouring services
  cloud = $state<{ signedIn: boolean; email?: string; team?: string }>({ signedIn: false });
  aiConfigured = $state(false);
  aiModel = $state('');
  aiModels = $state<string[]>([]);
  /** The generate bar above the editor. */
  generateOpen = $state(false);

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

  // The explorers' trees and the files' connections (kept in the session document)
  readonly explorer = new Explorer();

  // Schema snapshots
  readonly snapshots: Snapshots = new Snapshots(this);
  schemaFilterCount = $state.raw<{ shown: number; total: number } | null>(null);

  // Session document state
  sessionLoaded = $state(false);
  saving = $state(false);
  sessionSaves = $state(0);
  /** Saves the session document a moment after what it holds changed, with the active editor's view. */
  readonly saver: SessionSaver = new SessionSaver(this, () => {
    const t = this.tabs.active;
    if (t && (t.kind === undefined || t.kind === 'sql') && this.editor) t.viewState = this.editor.getViewState();
  });

  // The files of the trees and the file tabs, with their auto save
  readonly files = new FileOps(this);
  /** The editor of the active tab, while one is mounted. */
  editor: EditorHost | null = null;

  constructor() {
    this.notify.log.onError = () => this.layout.revealLog();
    this.notify.log.hasWorkspace = () => this.workspace !== '';
  }

  // --------------------------------------------------------------- policies

  /** The window's title: the workspace directory's name. */
  get windowTitle(): string {
    return this.workspace ? (this.workspace.replace(/\/+$/, '').split('/').pop() ?? 'Quelt') : 'Quelt';
  }

  /**
   * Starts what follows the state by itself: saving the session document
   * after any change of what it holds, the window's title, the file tabs'
   * auto save and reload from disk, keeping a preview tab that was typed
   * into, the schema browser's auto refresh, and the notice that the
   * server waits for the desktop keyring. Answers the function that stops
   * them.
   */
  start(): () => void {
    const stop = $effect.root(() => {
      $effect(() => {
        if (!this.sessionLoaded) return;
        touchSessionFields(this);
        this.saver.schedule();
      });
      $effect(() => {
        document.title = this.windowTitle;
      });
      this.files.watchAutoSave();
      this.files.watchDisk();
      this.tabs.watchPreviews();
      this.snapshots.watchAutoRefresh();
    });
    const stopKeyringWatch = watchKeyringWait((message) => this.notify.setNotice(message));
    return () => {
      stop();
      stopKeyringWatch();
      this.saver.stop();
    };
  }

  // --------------------------------------------------------------- start-up

  async init(): Promise<void> {
    // Asked for at once; applied in order once the workspace is known.
    const settingsReply = api.settings();
    const sessionReply = api.getSession();
    settingsReply.catch(() => {});
    sessionReply.catch(() => {});
    // The listing opens the vault and may wait for the desktop keyring's
    // prompt; the workspace information never does, so it is shown first.
    const connsReply = this.connections.fetchList().catch((e) => {
      this.notify.reportError('Loading connections', e, 'connection');
      return [] as ConnectionView[];
    });
    const meta = await api.meta().catch((e) => {
      this.notify.reportError('Loading the workspace information', e, 'quelt');
      return null;
    });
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
    if (!this.termSupported) this.layout.panelTab = 'log';
    const conns = await connsReply;
    this.connections.list = Array.isArray(conns) ? conns : [];

    void this.notify.log.load();
    await this.settings.reload({ logThrow: true, reply: settingsReply });
    await this.settings.migrateStoredTheme();
    void this.settings.ensureGlobalDocumented();
    this.connections.autoSelect(meta?.dirConnection ?? '');
    await loadSession(this, sessionReply);

    void this.loadAIStatus();
    void this.loadCloudStatus();
  }

  // ------------------------------------------------- assistant and account

  /** Reads the assistant's state; a failure leaves the previous one. */
  async loadAIStatus(): Promise<void> {
    try {
      const s = await api.aiStatus();
      this.aiConfigured = !!s?.configured;
      this.aiModel = s?.model ?? '';
      this.aiModels = Array.isArray(s?.models) ? s.models : [];
    } catch {
      // the header keeps what it showed
    }
  }

  /** SQL for a request in words, on a connection's schema ('' for none). */
  async aiGenerate(connectionId: string, prompt: string): Promise<string> {
    const r = await api.aiGenerate(connectionId, prompt);
    return r?.sql ?? '';
  }

  aiFix(connectionId: string, sql: string, error: string): Promise<{ sql: string; explanation?: string }> {
    return api.aiFix(connectionId, sql, error);
  }

  /** Stores a key (none for '' : the stored one stays) and a model; the key is passed through once and kept nowhere here. */
  async saveAISettings(apiKey: string, model: string): Promise<void> {
    await api.aiSettings(apiKey, model, false);
  }

  /** Deletes the stored key. */
  async removeAIKey(model: string): Promise<void> {
    await api.aiSettings('', model, true);
  }

  async loadCloudStatus(): Promise<void> {
    try {
      const s = await api.cloudStatus();
      if (s) this.cloud = s;
    } catch {
      // the header keeps what it showed
    }
  }

  /** Signs in; the password goes to the server once and is kept nowhere here. */
  async cloudLogin(email: string, password: string): Promise<void> {
    const s = (await api.cloudLogin(email, password)) as { signedIn: boolean; email?: string; team?: string } | null;
    if (s) this.cloud = s;
  }

  async cloudLogout(): Promise<void> {
    const s = (await api.cloudLogout()) as { signedIn: boolean; email?: string; team?: string } | null;
    this.cloud = s ?? { signedIn: false, email: '' };
    void this.connections.reload();
  }

  /** Opens a page of the account's website in the system browser. */
  async cloudOpen(path: string): Promise<void> {
    await api.cloudOpen(path);
  }

  /** The team's connection groups. */
  async cloudGroups(): Promise<string[]> {
    const r = await api.cloudGroups();
    const list = (r as { groups?: string[] | null } | null)?.groups;
    return Array.isArray(list) ? list : [];
  }

  /** Shares a saved connection, credentials included, into a group of the team. */
  async cloudShare(connectionId: string, group: string): Promise<void> {
    await api.cloudShare(connectionId, group);
  }

  /** The MCP server's sessions and whether it is served over HTTP. */
  mcpStatus(): Promise<McpStatus> {
    return api.mcpStatus();
  }

  async setMcpHttp(enabled: boolean): Promise<void> {
    await api.setMcpHttp(enabled);
  }

  /** Opens (or activates) the Account tab. */
  openAccount(): void {
    const existing = this.tabs.list.find((t) => t.kind === 'account');
    if (existing) {
      this.tabs.activeId = existing.id;
      return;
    }
    const tab = new Tab({ title: 'Account', kind: 'account', connectionId: null });
    this.tabs.add(tab);
  }

  /** Ctrl+K and "Ask AI": the generate bar in an SQL tab, else the assistant's settings. */
  askAI(): void {
    if (!this.aiConfigured) {
      this.dialogs.open = 'ai';
      return;
    }
    this.generateOpen = !this.generateOpen;
  }

  // ------------------------------------------------------------ the page

  recentDirs(): Promise<RecentDir[]> {
    return api.recentDirs();
  }

  async switchWorkspace(dir: string): Promise<void> {
    await api.switchWorkspace(dir);
  }

  /** The goodbye, the unsent log lines and the session document, as beacons. */
  sendPageHideBeacons(p: PageHidePayload): PageHideOutcome {
    return sendPageHideBeacons(p, (url, data) => navigator.sendBeacon(url, data));
  }

  /** The query history of every connection. */
  history(): Promise<HistoryEntry[]> {
    return api.history();
  }

  async clearHistory(): Promise<void> {
    await api.clearHistory();
  }

  /** Nothing of the session document is saved again until the page reloads (before a workspace switch). */
  suspendSessionSaves(): void {
    this.sessionLoaded = false;
  }
}
