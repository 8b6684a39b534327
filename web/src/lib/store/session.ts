// The workspace's UI session document: the tabs and the layout, restored when
// the workspace opens again. Saved after a debounce, and on page hide by a
// beacon when it fits; when it does not, the document stays pending for the
// ordinary save path instead of being dropped.

import { api } from '../api/client';
import type { AppStore, SideTab } from './app.svelte';
import { Tab, type TabKind } from './tab.svelte';

const SIDE_TABS: SideTab[] = ['connections', 'schema', 'files', 'snippets'];
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

/** Milliseconds between a change and its save, or null when saving is off. */
export function sessionSaveDelay(store: AppStore): number | null {
  const raw = store.setting('session.saveDelay');
  const text = (raw === undefined || raw === null ? '600' : String(raw)).trim();
  if (text === '') return null;
  const m = /^\d+/.exec(text);
  if (!m) return 600;
  return clamp(parseInt(m[0], 10), 100, 60000);
}

export function snapshotSession(store: AppStore): Record<string, unknown> {
  const idx = store.tabs.findIndex((t) => t.id === store.activeTabId);
  return {
    version: 1,
    activeIndex: idx < 0 ? 0 : idx,
    tabs: store.tabs.map((t) => ({
      title: t.title,
      kind: t.kind ?? 'sql',
      connEditId: t.connEditId,
      sql: t.sql,
      filePath: t.filePath,
      fileRoot: t.fileRoot,
      savedSql: t.savedSql,
      connectionId: t.connectionId,
      detached: t.detached || undefined,
      viewState: t.viewState,
      resultsTab: t.resultsTab,
      preview: t.preview || undefined,
    })),
    ui: {
      sidebarWidth: Math.round(store.sidebarWidth),
      sidebarCollapsed: store.sidebarCollapsed,
      sideTab: store.sideTab,
      sideTabOrder: store.sideTabOrder,
      editorFraction: store.editorFraction,
      panelOpen: store.panelOpen,
      panelTab: store.panelTab,
      panelFraction: store.panelFraction,
      resultsView: store.resultsView,
      resultsSplit: store.resultsSplit,
    },
  };
}

export function applySession(store: AppStore, doc: unknown): void {
  if (!isObj(doc)) return;
  const ui = doc.ui;
  if (isObj(ui)) {
    if (typeof ui.sidebarWidth === 'number') store.sidebarWidth = clamp(ui.sidebarWidth, 180, 640);
    if (typeof ui.sidebarCollapsed === 'boolean') store.sidebarCollapsed = ui.sidebarCollapsed;
    if (typeof ui.sideTab === 'string' && SIDE_TABS.includes(ui.sideTab as SideTab)) store.sideTab = ui.sideTab as SideTab;
    if (Array.isArray(ui.sideTabOrder)) {
      const order: SideTab[] = [];
      for (const n of ui.sideTabOrder) if (SIDE_TABS.includes(n) && !order.includes(n)) order.push(n);
      for (const n of SIDE_TABS) if (!order.includes(n)) order.push(n);
      store.sideTabOrder = order;
    }
    if (typeof ui.editorFraction === 'number') store.editorFraction = clamp(ui.editorFraction, 0.12, 0.85);
    const open = typeof ui.panelOpen === 'boolean' ? ui.panelOpen : ui.terminalOpen;
    const errorShown = store.panelOpen && store.panelTab === 'log';
    if (typeof open === 'boolean' && !errorShown) store.panelOpen = open;
    if (!errorShown && (ui.panelTab === 'terminal' || ui.panelTab === 'log'))
      store.panelTab = store.termSupported ? ui.panelTab : 'log';
    const frac = typeof ui.panelFraction === 'number' ? ui.panelFraction : ui.terminalFraction;
    if (typeof frac === 'number') store.panelFraction = clamp(frac, 0.1, 0.6);
    if (typeof ui.resultsSplit === 'number') store.resultsSplit = clamp(ui.resultsSplit, 0.15, 0.85);
    if (ui.resultsView === 'tabs' || ui.resultsView === 'split') store.resultsView = ui.resultsView;
  }
  if (Array.isArray(doc.tabs)) {
    const known = new Set(store.connections.map((c) => c.id));
    const tabs: Tab[] = [];
    for (const e of doc.tabs) {
      if (!isObj(e)) continue;
      const filePath = typeof e.filePath === 'string' ? e.filePath : undefined;
      const connId = typeof e.connectionId === 'string' && known.has(e.connectionId) ? e.connectionId : null;
      if (e.fileRoot === 'schema' && !connId) continue;
      const kind: TabKind =
        e.kind === 'settings' || e.kind === 'account' || e.kind === 'connection' ? (e.kind as TabKind) : 'sql';
      const t = new Tab({
        sql: typeof e.sql === 'string' ? e.sql : '',
        title: typeof e.title === 'string' && e.title !== '' ? e.title : 'query',
        kind: kind === 'sql' ? undefined : kind,
        connectionId: connId,
        filePath,
      });
      if (kind === 'connection' && typeof e.connEditId === 'string' && known.has(e.connEditId)) t.connEditId = e.connEditId;
      if (e.detached === true) t.detached = true;
      if (filePath && (e.fileRoot === 'scripts' || e.fileRoot === 'settings' || e.fileRoot === 'schema'))
        t.fileRoot = e.fileRoot;
      if (filePath) t.savedSql = typeof e.savedSql === 'string' ? e.savedSql : t.sql;
      t.viewState = e.viewState;
      if (e.resultsTab === 'messages' || e.resultsTab === 'results') t.resultsTab = e.resultsTab;
      if (e.preview === true) {
        t.preview = true;
        if (kind === 'sql') t.previewSql = t.sql;
      }
      tabs.push(t);
    }
    if (tabs.length > 0) {
      store.tabs = tabs;
      const ai = typeof doc.activeIndex === 'number' && Number.isInteger(doc.activeIndex) ? doc.activeIndex : 0;
      store.activeTabId = (tabs[ai] ?? tabs[0]).id;
    }
  }
}

export async function loadSession(store: AppStore): Promise<void> {
  try {
    if (store.workspace) applySession(store, await api.getSession());
  } catch {
    // no stored document, or an unreadable one: the defaults stay
  } finally {
    store.sessionLoaded = true;
  }
}

function mayPersist(store: AppStore): boolean {
  return store.sessionLoaded && store.workspace !== '' && sessionSaveDelay(store) !== null;
}

/** Debounced saving of the session document. */
export class SessionSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** A change not yet stored on the server. */
  pending = false;
  private inFlight: Promise<void> | null = null;

  constructor(
    private store: AppStore,
    private beforeSnapshot: () => void = () => {},
  ) {}

  schedule(): void {
    if (!mayPersist(this.store)) return;
    this.pending = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, sessionSaveDelay(this.store) ?? 600);
  }

  async flush(): Promise<void> {
    if (!mayPersist(this.store) || !this.pending) return;
    if (this.inFlight) {
      await this.inFlight;
      if (!this.pending) return;
    }
    this.beforeSnapshot();
    this.pending = false;
    const store = this.store;
    store.saving = true;
    this.inFlight = api
      .saveSession(snapshotSession(store))
      .then(() => {
        store.sessionSaves++;
      })
      .catch(() => {
        // kept for the next change or flush
        this.pending = true;
      })
      .finally(() => {
        store.saving = false;
        this.inFlight = null;
      });
    await this.inFlight;
  }

  /** The body for the page-hide beacon, or null when nothing may be sent. */
  beaconBody(): string | null {
    if (!mayPersist(this.store)) return null;
    this.beforeSnapshot();
    return JSON.stringify(snapshotSession(this.store));
  }

  /** The beacon carried the document. */
  sentByBeacon(): void {
    this.pending = false;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  /** The beacon could not carry it: save it the ordinary way as soon as the page lets us. */
  keepForSave(): void {
    if (!mayPersist(this.store)) return;
    this.pending = true;
    void this.flush();
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
