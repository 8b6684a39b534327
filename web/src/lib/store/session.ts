// The workspace's UI session document: the tabs, the layout, the trees and
// the schema browser's choices, restored when the workspace opens again. The
// server stores it as received; saves are debounced by `session.saveDelay`
// and a beacon carries it on page hide when it fits.
//
// Applying a document tests every member on its own, so a bad member never
// stops the others; a document the server refused (too large) or one that
// does not parse is never applied, so nothing half-written is restored.

import { api } from '../api/client';
import { ApiError, errorMessage } from '../api/errors';
import type { Pos, RecentFile, SchemaFilesState, SideTab, StoreHost } from './host';
import { emptySchemaFiles } from './explorer.svelte';
import { Tab, type TabKind } from './tab.svelte';

export const SESSION_DOC_MAX = 16 * 1024 * 1024;
const SIDE_TABS: SideTab[] = ['connections', 'schema', 'files', 'snippets'];
const RECENT_MAX = 50;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const texts = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : undefined;

/** The store's state the session document holds: the layout, the trees, the tabs and the files' connections. */
type DocFields =
  | 'connections'
  | 'explorer'
  | 'layout'
  | 'notify'
  | 'tabs';
/** Restoring a document also reads the connections and may reveal the Log panel. */
type RestoreHost = Pick<StoreHost, DocFields | 'connections' | 'layout' | 'termSupported'>;
type SaverHost = Pick<StoreHost, DocFields | 'sessionLoaded' | 'workspace' | 'settings' | 'saving' | 'sessionSaves'>;

export { emptySchemaFiles };

/** Milliseconds between a change and its save, or null when saving is off. */
export function sessionSaveDelay(store: Pick<StoreHost, 'settings'>): number | null {
  const raw = store.settings.get('session.saveDelay');
  const text = (typeof raw === 'string' ? raw : '600').trim();
  if (text === '') return null;
  const m = /^\d+/.exec(text);
  if (!m) return 600;
  return clamp(parseInt(m[0], 10), 100, 60000);
}

export function snapshotSession(store: Pick<StoreHost, DocFields>): Record<string, unknown> {
  const idx = store.tabs.list.findIndex((t) => t.id === store.tabs.activeId);
  return {
    version: 1,
    activeIndex: idx < 0 ? 0 : idx,
    tabs: store.tabs.list.map((t) => ({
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
    fileTree: { collapsed: [...store.explorer.fileTreeCollapsed], scriptsCollapsed: [...store.explorer.scriptsTreeCollapsed] },
    schemaFiles: store.explorer.schemaFiles,
    fileConns: store.explorer.fileConns,
    recentFiles: store.explorer.recentFiles.slice(0, RECENT_MAX),
    ui: {
      sidebarWidth: Math.round(store.layout.sidebarWidth),
      sidebarCollapsed: store.layout.sidebarCollapsed,
      sideTab: store.layout.sideTab,
      sideTabOrder: store.layout.sideTabOrder,
      editorFraction: store.layout.editorFraction,
      panelOpen: store.layout.panelOpen,
      panelTab: store.layout.panelTab,
      panelFraction: store.layout.panelFraction,
      filesSplit: store.layout.filesSplit,
      resultsView: store.layout.resultsView,
      resultsSplit: store.layout.resultsSplit,
      logDismissedBefore: store.notify.log.dismissedBefore,
      logDismissedIds: store.notify.log.dismissedIdList(),
      scriptsPaneOpen: store.layout.scriptsPaneOpen,
      filesPaneOpen: store.layout.filesPaneOpen,
      connGroupsCollapsed: store.connections.groupsCollapsed,
      schemaFilterPos: store.layout.schemaFilterPos,
      schemaSettingsPos: store.layout.schemaSettingsPos,
      schemaFilterOpen: store.layout.schemaFilterOpen,
    },
  };
}

/**
 * Reads every field a save is triggered by, so that an effect calling it
 * re-runs on any of their changes (without building the document each time).
 */
export function touchSessionFields(store: Pick<StoreHost, DocFields>): unknown[] {
  const seen: unknown[] = [store.tabs.activeId];
  for (const t of store.tabs.list) {
    seen.push(t.sql, t.filePath, t.fileRoot, t.title, t.savedSql, t.connectionId, t.detached, t.resultsTab, t.preview);
  }
  seen.push(store.layout.sidebarWidth, store.layout.sidebarCollapsed, store.layout.sideTab, ...store.layout.sideTabOrder);
  seen.push(store.layout.editorFraction, store.layout.panelOpen, store.layout.panelTab, store.layout.panelFraction, store.layout.filesSplit);
  seen.push(store.layout.resultsView, store.layout.resultsSplit, store.notify.log.dismissalsVersion);
  seen.push(store.explorer.fileTreeCollapsed, store.explorer.scriptsTreeCollapsed, store.explorer.schemaFiles, store.explorer.fileConns, store.explorer.recentFiles);
  seen.push(store.layout.scriptsPaneOpen, store.layout.filesPaneOpen, ...store.connections.groupsCollapsed);
  seen.push(store.layout.schemaFilterPos, store.layout.schemaSettingsPos, store.layout.schemaFilterOpen);
  return seen;
}

const pos = (v: unknown): Pos | null | undefined => {
  if (v === null) return null;
  if (isObj(v) && finite(v.x) && finite(v.y)) return { x: v.x, y: v.y };
  return undefined;
};

function applyUi(store: RestoreHost, ui: Record<string, unknown>): void {
  if (finite(ui.sidebarWidth)) store.layout.sidebarWidth = clamp(ui.sidebarWidth, 180, 640);
  if (typeof ui.sidebarCollapsed === 'boolean') store.layout.sidebarCollapsed = ui.sidebarCollapsed;
  if (typeof ui.sideTab === 'string' && SIDE_TABS.includes(ui.sideTab as SideTab)) store.layout.sideTab = ui.sideTab as SideTab;
  if (Array.isArray(ui.sideTabOrder)) {
    const order: SideTab[] = [];
    for (const n of ui.sideTabOrder) if (SIDE_TABS.includes(n) && !order.includes(n)) order.push(n);
    for (const n of SIDE_TABS) if (!order.includes(n)) order.push(n);
    store.layout.sideTabOrder = order;
  }
  if (finite(ui.editorFraction)) store.layout.editorFraction = clamp(ui.editorFraction, 0.12, 0.85);
  // An error that already opened the Log panel during start-up keeps it open there.
  const errorShown = store.layout.errorRevealedLog;
  const open = typeof ui.panelOpen === 'boolean' ? ui.panelOpen : ui.terminalOpen;
  if (typeof open === 'boolean' && !errorShown) store.layout.panelOpen = open;
  if (!errorShown && (ui.panelTab === 'terminal' || ui.panelTab === 'log'))
    store.layout.panelTab = store.termSupported ? ui.panelTab : 'log';
  if (!store.termSupported) store.layout.panelTab = 'log';
  const frac = finite(ui.panelFraction) ? ui.panelFraction : ui.terminalFraction;
  if (finite(frac)) store.layout.panelFraction = clamp(frac, 0.1, 0.6);
  if (finite(ui.filesSplit)) store.layout.filesSplit = clamp(ui.filesSplit, 0.15, 0.85);
  if (finite(ui.resultsSplit)) store.layout.resultsSplit = clamp(ui.resultsSplit, 0.15, 0.85);
  if (ui.resultsView === 'tabs' || ui.resultsView === 'split') store.layout.resultsView = ui.resultsView;
  store.notify.log.restoreDismissals(finite(ui.logDismissedBefore) ? ui.logDismissedBefore : undefined, texts(ui.logDismissedIds));
  if (typeof ui.scriptsPaneOpen === 'boolean') store.layout.scriptsPaneOpen = ui.scriptsPaneOpen;
  if (typeof ui.filesPaneOpen === 'boolean') store.layout.filesPaneOpen = ui.filesPaneOpen;
  const groups = texts(ui.connGroupsCollapsed);
  if (groups) store.connections.groupsCollapsed = groups;
  const fp = pos(ui.schemaFilterPos);
  if (fp !== undefined) store.layout.schemaFilterPos = fp;
  const sp = pos(ui.schemaSettingsPos);
  if (sp !== undefined) store.layout.schemaSettingsPos = sp;
  if (typeof ui.schemaFilterOpen === 'boolean') store.layout.schemaFilterOpen = ui.schemaFilterOpen;
}

function perConn<T>(v: unknown, known: Set<string>, each: (x: unknown) => T | undefined): Record<string, T> | undefined {
  if (!isObj(v)) return undefined;
  const out: Record<string, T> = {};
  for (const [id, x] of Object.entries(v)) {
    if (!known.has(id)) continue;
    const r = each(x);
    if (r !== undefined) out[id] = r;
  }
  return out;
}

function applySchemaFiles(store: Pick<StoreHost, 'explorer'>, sf: Record<string, unknown>, known: Set<string>): void {
  const next: SchemaFilesState = { ...emptySchemaFiles(), ...store.explorer.schemaFiles };
  const lists = (x: unknown) => texts(x);
  const nonEmpty = (x: unknown) => texts(x)?.filter((s) => s !== '');
  const set = <K extends keyof SchemaFilesState>(k: K, v: SchemaFilesState[K] | undefined) => {
    if (v !== undefined) next[k] = v;
  };
  set('expandedByConn', perConn(sf.expandedByConn, known, lists));
  set('depsOpenByConn', perConn(sf.depsOpenByConn, known, lists));
  set(
    'view',
    perConn(sf.view, known, (x) =>
      isObj(x) ? { selected: typeof x.selected === 'string' ? x.selected : '', scrollTop: finite(x.scrollTop) ? x.scrollTop : 0 } : undefined,
    ),
  );
  set(
    'filterSelByConn',
    perConn(sf.filterSelByConn, known, (x) => {
      if (!isObj(x)) return undefined;
      const o: Record<string, string[] | null> = {};
      for (const [folder, sel] of Object.entries(x)) {
        if (sel === null) o[folder] = null;
        else if (Array.isArray(sel)) o[folder] = sel.filter((s): s is string => typeof s === 'string');
      }
      return o;
    }),
  );
  set('hiddenByConn', perConn(sf.hiddenByConn, known, nonEmpty));
  set('pinnedByConn', perConn(sf.pinnedByConn, known, nonEmpty));
  set('connSettingsByConn', perConn(sf.connSettingsByConn, known, (x) => (isObj(x) ? { ...x } : undefined)));
  store.explorer.schemaFiles = next;
}

function restoreTab(e: Record<string, unknown>, known: Set<string>): Tab | null {
  const filePath = typeof e.filePath === 'string' ? e.filePath : undefined;
  const connId = typeof e.connectionId === 'string' && known.has(e.connectionId) ? e.connectionId : null;
  if (e.fileRoot === 'schema' && !connId) return null;
  const kind: TabKind = e.kind === 'settings' || e.kind === 'account' || e.kind === 'connection' ? e.kind : 'sql';
  const t = new Tab({
    sql: typeof e.sql === 'string' ? e.sql : '',
    title: typeof e.title === 'string' && e.title !== '' ? e.title : 'query',
    kind: kind === 'sql' ? undefined : kind,
    connectionId: connId,
    filePath,
  });
  if (kind === 'connection' && typeof e.connEditId === 'string' && known.has(e.connEditId)) t.connEditId = e.connEditId;
  if (e.detached === true) t.detached = true;
  if (filePath && (e.fileRoot === 'scripts' || e.fileRoot === 'settings' || e.fileRoot === 'schema')) t.fileRoot = e.fileRoot;
  if (filePath) t.savedSql = typeof e.savedSql === 'string' ? e.savedSql : t.sql;
  t.viewState = e.viewState;
  if (e.resultsTab === 'messages' || e.resultsTab === 'results') t.resultsTab = e.resultsTab;
  if (e.preview === true) {
    t.preview = true;
    if (kind === 'sql') t.previewSql = t.sql;
  }
  return t;
}

export function applySession(store: RestoreHost, doc: unknown): void {
  if (!isObj(doc)) return;
  const known = new Set(store.connections.list.map((c) => c.id));
  if (isObj(doc.ui)) applyUi(store, doc.ui);
  if (isObj(doc.fileTree)) {
    const c = texts(doc.fileTree.collapsed);
    if (c) store.explorer.fileTreeCollapsed = c;
    const s = texts(doc.fileTree.scriptsCollapsed);
    if (s) store.explorer.scriptsTreeCollapsed = s;
  }
  if (isObj(doc.schemaFiles)) applySchemaFiles(store, doc.schemaFiles, known);
  if (isObj(doc.fileConns)) {
    const fc: Record<string, string | null> = {};
    for (const [k, v] of Object.entries(doc.fileConns)) if (typeof v === 'string' || v === null) fc[k] = v;
    store.explorer.fileConns = fc;
  }
  if (Array.isArray(doc.recentFiles)) {
    const out: RecentFile[] = [];
    for (const r of doc.recentFiles) {
      if (!isObj(r) || (r.root !== 'workspace' && r.root !== 'scripts')) continue;
      if (typeof r.path !== 'string' || r.path === '' || !finite(r.at)) continue;
      out.push({ root: r.root, path: r.path, at: r.at });
      if (out.length === RECENT_MAX) break;
    }
    store.explorer.recentFiles = out;
  }
  if (Array.isArray(doc.tabs)) {
    const tabs: Tab[] = [];
    // activeIndex counts the document's entries; tabs that are not restored
    // must not shift it onto a neighbour.
    const ai = Number.isInteger(doc.activeIndex) ? (doc.activeIndex as number) : -1;
    let active: Tab | undefined;
    doc.tabs.forEach((e, i) => {
      if (!isObj(e)) return;
      const t = restoreTab(e, known);
      if (!t) return;
      tabs.push(t);
      if (i === ai) active = t;
    });
    if (tabs.length > 0) {
      store.tabs.list = tabs;
      store.tabs.activeId = (active ?? tabs[0]).id;
    }
  }
}

export async function loadSession(store: RestoreHost & Pick<StoreHost, 'sessionLoaded' | 'workspace'>, reply?: ReturnType<typeof api.getSession>): Promise<void> {
  try {
    if (store.workspace) applySession(store, await (reply ?? api.getSession()));
  } catch {
    // no stored document, or an unreadable one: the defaults stay
  } finally {
    store.sessionLoaded = true;
  }
}

function mayPersist(store: Pick<StoreHost, 'sessionLoaded' | 'settings' | 'workspace'>): boolean {
  return store.sessionLoaded && store.workspace !== '' && sessionSaveDelay(store) !== null;
}

const byteLength = (text: string) => new Blob([text]).size;
const mib = (n: number) => `${(n / (1024 * 1024)).toFixed(1)} MiB`;

/** Debounced saving of the session document. */
export class SessionSaver {
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** A change not yet stored on the server. */
  pending = false;
  private inFlight: Promise<void> | null = null;
  /** The last save was refused as too large (reported once until a save succeeds). */
  private tooLargeReported = false;

  constructor(
    private store: SaverHost,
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

  private reportTooLarge(message: string): void {
    if (this.tooLargeReported) return;
    this.tooLargeReported = true;
    this.store.notify.log.error(message, { action: 'Saving the workspace session', source: 'session' });
  }

  async flush(): Promise<void> {
    // One save at a time; a caller that flushes also waits for one in flight.
    while (this.inFlight) await this.inFlight;
    if (!mayPersist(this.store) || !this.pending) return;
    this.beforeSnapshot();
    this.pending = false;
    const store = this.store;
    const text = JSON.stringify(snapshotSession(store));
    const size = byteLength(text);
    if (size > SESSION_DOC_MAX) {
      // The server would refuse it; the stored document stays as it was.
      this.reportTooLarge(
        `The open tabs are too large to keep as this workspace's session (${mib(size)}, at most 16 MiB); the last saved session is kept. Close or shorten large tabs to save again.`,
      );
      return;
    }
    store.saving = true;
    this.inFlight = api
      .saveSessionText(text)
      .then(() => {
        this.tooLargeReported = false;
        store.sessionSaves++;
      })
      .catch((e) => {
        if (e instanceof ApiError && e.status === 413) {
          this.reportTooLarge(errorMessage(e));
          return;
        }
        // kept for the next change or flush
        this.pending = true;
      })
      .finally(() => {
        store.saving = false;
        this.inFlight = null;
      });
    await this.inFlight;
  }

  /** Stores the document now, changed or not, and waits for the answer. */
  async saveNow(): Promise<void> {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    while (this.inFlight) await this.inFlight;
    this.pending = true;
    await this.flush();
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
