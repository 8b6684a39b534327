// The store's file tabs: opening files of the workspace, scripts, settings
// and schema roots, remembering a SQL file's connection, the recent files,
// saving (by hand and automatically), new scripts, following renames and
// deletions, and closing tabs without losing unsaved text.
//
// Nothing written here overwrites a change made on disk behind the tab's
// back: every save first reads the file and, when it no longer holds the
// text the tab last read or wrote, a save by hand asks before overwriting
// and an automatic one leaves the tab dirty and says so once.

import { api } from '../api/client';
import { ApiError, errorMessage } from '../api/errors';
import { baseName, isSqlName, movedPath } from '../files/tree';
import { snapshotLabel } from '../files/schema';
import { parseSettingsText } from '../settings/jsonc';
import type { StoreHost } from './host';
import type { RecentFile } from './host';
import { isDirtyFile, Tab } from './tab.svelte';

type OpenFileHost = Pick<StoreHost, 'connections' | 'tabs' | 'explorer' | 'snapshots' | 'notify'>;
type OpenFileNowHost = Pick<StoreHost, 'connections' | 'tabs' | 'explorer' | 'snapshots' | 'notify'>;
type SaveActiveFileHost = Pick<StoreHost, 'tabs' | 'dialogs' | 'settings' | 'notify'>;
type AutoSaveFilesHost = Pick<StoreHost, 'dialogs' | 'settings' | 'notify' | 'tabs'>;
type CloseTabsHost = Pick<StoreHost, 'tabs' | 'dialogs' | 'settings' | 'notify'>;
type NewScriptHost = OpenFileHost & Pick<StoreHost, 'explorer' | 'tabs' | 'scriptsDir'>;

export type FileRoot = 'workspace' | 'scripts' | 'settings' | 'schema';
const RECENT_MAX = 50;

export const fileKey = (root: string | undefined, path: string) => `${root || 'workspace'}:${path}`;
export const tabRoot = (t: Tab): FileRoot => (t.fileRoot as FileRoot | undefined) ?? 'workspace';

export { isDirtyFile };

export function fileBrowserName(os: string): string {
  if (os === 'darwin') return 'Finder';
  if (os === 'windows') return 'File Explorer';
  return 'File Manager';
}

/** The root's directory on disk, '' when not known. */
export function rootDirectory(store: Pick<StoreHost, 'snapshots' | 'scriptsDir' | 'workspace'>, root: string | undefined, conn?: string | null): string {
  const r = root || 'workspace';
  if (r === 'workspace') return store.workspace.replace(/\/+$/, '');
  if (r === 'scripts') return store.scriptsDir.replace(/\/+$/, '');
  if (r === 'schema' && conn) return (store.snapshots.info[conn]?.dir ?? '').replace(/\/+$/, '');
  return '';
}

export function absolutePath(store: Pick<StoreHost, 'snapshots' | 'scriptsDir' | 'workspace'>, root: string | undefined, path: string, conn?: string | null): string {
  const dir = rootDirectory(store, root, conn);
  return dir ? (path ? `${dir}/${path}` : dir) : '';
}

const findFileTab = (store: Pick<StoreHost, 'tabs'>, root: FileRoot, path: string, conn?: string | null) =>
  store.tabs.list.find(
    (t) => tabRoot(t) === root && t.filePath === path && (root !== 'schema' || !conn || t.connectionId === conn),
  );

// ------------------------------------------------------------ recent files

export function recordRecentFile(store: Pick<StoreHost, 'explorer'>, root: string, path: string): void {
  if (root === 'settings' || root === 'schema') return;
  const r: RecentFile['root'] = root === 'scripts' ? 'scripts' : 'workspace';
  const rest = store.explorer.recentFiles.filter((f) => !(f.root === r && f.path === path));
  store.explorer.recentFiles = [{ root: r, path, at: Date.now() }, ...rest].slice(0, RECENT_MAX);
}

export function dropRecentFile(store: Pick<StoreHost, 'explorer'>, root: string, path: string): void {
  if (root === 'settings' || root === 'schema') return;
  const r = root === 'scripts' ? 'scripts' : 'workspace';
  const next = store.explorer.recentFiles.filter((f) => !(f.root === r && f.path === path));
  if (next.length !== store.explorer.recentFiles.length) store.explorer.recentFiles = next;
}

// ------------------------------------------------------------- connections

/** Keeps the connection of a SQL file tab (null when detached) for the next time it opens. */
export function rememberFileConn(store: Pick<StoreHost, 'explorer'>, tab: Tab): void {
  if (!tab.filePath || tab.fileRoot === 'schema' || tab.fileRoot === 'settings' || !isSqlName(tab.filePath)) return;
  const key = fileKey(tab.fileRoot, tab.filePath);
  const value = tab.detached ? null : tab.connectionId;
  if (!tab.detached && !value) return;
  if (key in store.explorer.fileConns && store.explorer.fileConns[key] === value) return;
  store.explorer.fileConns = { ...store.explorer.fileConns, [key]: value };
}

// ------------------------------------------------------------------ opening

export interface OpenOptions {
  root?: FileRoot;
  preview?: boolean;
  connectionId?: string | null;
}

/** Opens a file in a tab; one open per file at a time. */
export async function openFile(store: OpenFileHost, path: string, opts: OpenOptions = {}): Promise<void> {
  const root = opts.root ?? 'workspace';
  const key = `${fileKey(root, path)}${root === 'schema' ? `@${opts.connectionId ?? store.connections.activeId ?? ''}` : ''}`;
  for (let pending = store.explorer.fileOpens.get(key); pending; pending = store.explorer.fileOpens.get(key)) await pending.catch(() => {});
  const p = openFileNow(store, path, root, opts.preview ?? true, opts.connectionId);
  store.explorer.fileOpens.set(key, p);
  try {
    await p;
  } finally {
    if (store.explorer.fileOpens.get(key) === p) store.explorer.fileOpens.delete(key);
  }
}

function placeTab(store: Pick<StoreHost, 'tabs'>, tab: Tab, preview: boolean): void {
  if (preview) {
    tab.preview = true;
    tab.previewSql = tab.sql;
    store.tabs.replacePreviewSlot(tab);
  } else {
    store.tabs.list.push(tab);
    store.tabs.activeId = tab.id;
  }
}

async function openFileNow(
  store: OpenFileNowHost,
  path: string,
  root: FileRoot,
  preview: boolean,
  connectionId: string | null | undefined,
): Promise<void> {
  const conn = root === 'schema' ? (connectionId ?? store.connections.activeId) : null;
  if (root === 'schema' && !conn) return;
  const open = findFileTab(store, root, path, conn);
  if (open) {
    store.tabs.activeId = open.id;
    if (!preview) store.tabs.pin(open.id);
    recordRecentFile(store, root, path);
    if (root === 'schema') void store.snapshots.refreshTab(open.id);
    else void reloadIfUnchanged(store, open);
    return;
  }
  try {
    const r = await api.readFile(path, root, conn ?? '');
    const content = r?.content ?? '';
    if (root === 'schema') {
      const tab = new Tab({ sql: content, title: snapshotLabel(path), filePath: path, fileRoot: 'schema', connectionId: conn });
      tab.savedSql = content;
      placeTab(store, tab, preview);
      void store.snapshots.refreshTab(tab.id);
      return;
    }
    const tab = new Tab({ sql: content, title: baseName(path), filePath: path, connectionId: null });
    if (root !== 'workspace') tab.fileRoot = root;
    tab.savedSql = content;
    if (isSqlName(path) && root !== 'settings') {
      const key = fileKey(root, path);
      const remembered = key in store.explorer.fileConns ? store.explorer.fileConns[key] : undefined;
      if (connectionId) tab.connectionId = connectionId;
      else if (remembered === null) tab.detached = true;
      else if (remembered && store.connections.byId(remembered)) tab.connectionId = remembered;
      // else the tab follows the schema browser's connection
    }
    placeTab(store, tab, preview);
    recordRecentFile(store, root, path);
  } catch (e) {
    dropRecentFile(store, root, path);
    if (root === 'schema') store.notify.reportError(`Opening ${path}`, e, 'schema');
    else store.notify.showToast(errorMessage(e));
  }
}

/** An open tab without unsaved text takes the file's current content from disk. */
export async function reloadIfUnchanged(store: Pick<StoreHost, 'tabs'>, tab: Tab): Promise<void> {
  if (!tab.filePath || tab.fileRoot === 'schema' || tab.savedSql === undefined || isDirtyFile(tab)) return;
  try {
    const r = await api.readFile(tab.filePath, tabRoot(tab));
    const content = r?.content ?? '';
    // Only when nothing was typed meanwhile.
    if (store.tabs.list.includes(tab) && !isDirtyFile(tab) && content !== tab.savedSql) {
      tab.savedSql = content;
      tab.sql = content;
      if (tab.preview) tab.previewSql = content;
    }
  } catch {
    // the next save reports what is wrong
  }
}

export async function pinFile(store: OpenFileHost, path: string, root: FileRoot = 'workspace'): Promise<void> {
  await openFile(store, path, { root, preview: false });
}

// ------------------------------------------------------------------- saving

/** What the file holds now, or null when it does not exist. */
async function diskText(path: string, root: FileRoot): Promise<string | null> {
  try {
    const r = await api.readFile(path, root);
    return r?.content ?? '';
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}

const settingsScope = (path: string): 'local' | 'global' => (path.startsWith('local/') ? 'local' : 'global');
/** Tabs whose disk conflict was already reported, with the disk text then seen. */
const conflictsSeen = new WeakMap<Tab, string>();

export type SaveOutcome = 'saved' | 'unchanged' | 'conflict' | 'failed';

/**
 * Writes one file tab. `manual` asks before overwriting a file changed on
 * disk and reports failures; an automatic save never asks and stays quiet
 * (it mentions a disk conflict once).
 */
export async function saveFileTab(store: Pick<StoreHost, 'dialogs' | 'settings' | 'notify'>, tab: Tab, manual: boolean): Promise<SaveOutcome> {
  const path = tab.filePath;
  if (!path || tab.fileRoot === 'schema') return 'unchanged';
  const root = tabRoot(tab);
  const text = tab.sql;
  try {
    const disk = await diskText(path, root);
    if (disk !== null && disk !== tab.savedSql && disk !== text) {
      if (!manual) {
        if (conflictsSeen.get(tab) !== disk) {
          conflictsSeen.set(tab, disk);
          store.notify.showToast(`${path} changed on disk; not saved automatically. Save it to overwrite the file.`, 'info');
        }
        return 'conflict';
      }
      const ok = await store.dialogs.confirm({
        title: 'File changed on disk',
        message: `${path} was changed on disk after this tab read it. Overwrite it with the tab's text?`,
        confirmLabel: 'Overwrite',
        danger: true,
      });
      if (!ok) return 'conflict';
    }
    await api.writeFile(path, text, root);
    conflictsSeen.delete(tab);
    tab.savedSql = text;
    if (tab.preview && tab.previewSql !== undefined) tab.previewSql = text;
  } catch (e) {
    if (manual) store.notify.reportError(`Saving ${path}`, e, 'files');
    return 'failed';
  }
  if (root === 'settings') {
    await store.settings.reload(manual ? { logThrow: true, fromFile: settingsScope(path) } : {});
  } else if (manual) {
    store.notify.showToast(`Saved ${path}`, 'info');
  }
  return 'saved';
}

/** Ctrl+S: answers false when the active tab has no file to save. */
export function saveActiveFile(store: SaveActiveFileHost): boolean {
  const tab = store.tabs.active;
  if (!tab?.filePath || tab.fileRoot === 'schema') return false;
  void saveFileTab(store, tab, true);
  return true;
}

let autoSaving: Promise<void> | null = null;
let autoSaveAgain = false;

/** Writes every changed file tab, one after another. */
export async function autoSaveFiles(store: AutoSaveFilesHost): Promise<void> {
  if (autoSaving) {
    autoSaveAgain = true;
    return autoSaving;
  }
  autoSaving = (async () => {
    do {
      autoSaveAgain = false;
      for (const t of [...store.tabs.list]) {
        if (!isDirtyFile(t)) continue;
        // A settings file half typed would be read back as broken: wait until it parses.
        if (t.fileRoot === 'settings' && !parseSettingsText(t.sql).ok) continue;
        await saveFileTab(store, t, false);
      }
    } while (autoSaveAgain);
  })();
  try {
    await autoSaving;
  } finally {
    autoSaving = null;
  }
}

// ------------------------------------------------------------------ closing

/**
 * Closes tabs; file tabs with unsaved text are saved first when auto save is
 * on, and whatever could not be saved is only dropped after the user agrees.
 */
export async function closeTabs(store: CloseTabsHost, ids: number[]): Promise<void> {
  const tabs = ids.map((id) => store.tabs.list.find((t) => t.id === id)).filter((t): t is Tab => !!t);
  const dirty = tabs.filter(isDirtyFile);
  let keep = new Set<Tab>();
  if (dirty.length) {
    const unsaved: Tab[] = [];
    for (const t of dirty) {
      const canAuto = store.settings.get('files.autoSave') !== 'off' && (t.fileRoot !== 'settings' || parseSettingsText(t.sql).ok);
      if (!canAuto || (await saveFileTab(store, t, false)) !== 'saved') unsaved.push(t);
    }
    if (unsaved.length) {
      const names = unsaved.map((t) => t.filePath).join(', ');
      const ok = await store.dialogs.confirm({
        title: 'Unsaved changes',
        message:
          unsaved.length === 1
            ? `${names} has changes that are not saved. Close it and lose them?`
            : `${names} have changes that are not saved. Close them and lose the changes?`,
        confirmLabel: 'Close without saving',
        danger: true,
      });
      if (!ok) keep = new Set(unsaved);
    }
  }
  for (const t of tabs) if (!keep.has(t) && store.tabs.list.includes(t)) store.tabs.close(t.id);
}

// ----------------------------------------------------------- new, rename, delete

/** Creates an empty file, refusing one that exists (even when the tree does not list it). */
export async function createEmptyFile(path: string, root: FileRoot): Promise<void> {
  if ((await diskText(path, root)) !== null) throw new Error('a file with that name already exists');
  await api.writeFile(path, '', root);
}

export async function newScript(store: NewScriptHost, connectionId: string | null, folder = ''): Promise<void> {
  if (!store.scriptsDir) {
    store.tabs.newTab('', 'query', connectionId ?? undefined);
    return;
  }
  let path = '';
  try {
    // Ask for the folder's script files only: a complete listing shows every
    // taken name, so no probe for a free one is needed (and none fails).
    const glob = /[*?]/.test(folder) ? '**/*.sql' : `${folder ? `${folder}/` : ''}script*.sql`;
    const r = await api.files(glob, 'scripts');
    const taken = new Set<string>();
    for (const f of r?.files ?? []) {
      if (f.dir) continue;
      const dir = f.path.includes('/') ? f.path.slice(0, f.path.lastIndexOf('/')) : '';
      if (dir === folder) taken.add(baseName(f.path).toLowerCase());
    }
    for (let n = 1; ; n++) {
      const name = `script${n}.sql`;
      if (taken.has(name)) continue;
      path = folder ? `${folder}/${name}` : name;
      // A cut-off listing may hide the name: only then look at the disk.
      if (!r?.truncated || (await diskText(path, 'scripts')) === null) break;
      taken.add(name);
    }
    await api.writeFile(path, '', 'scripts');
  } catch (e) {
    if (folder || path) store.notify.reportError(`Creating script ${path}`, e, 'files');
    else store.notify.showToast(errorMessage(e));
    return;
  }
  touchFiles(store, 'scripts');
  await openFile(store, path, { root: 'scripts', preview: false, connectionId: connectionId ?? undefined });
}

export function onFileRenamed(store: Pick<StoreHost, 'tabs' | 'explorer'>, from: string, to: string, root: FileRoot): void {
  for (const t of store.tabs.list) {
    if (tabRoot(t) !== root || !t.filePath) continue;
    const moved = movedPath(t.filePath, from, to);
    if (moved === null) continue;
    t.filePath = moved;
    t.title = baseName(moved);
  }
  const prefix = `${root}:`;
  const conns: Record<string, string | null> = {};
  let changed = false;
  for (const [k, v] of Object.entries(store.explorer.fileConns)) {
    const moved = k.startsWith(prefix) ? movedPath(k.slice(prefix.length), from, to) : null;
    if (moved !== null) changed = true;
    conns[moved !== null ? prefix + moved : k] = v;
  }
  if (changed) store.explorer.fileConns = conns;
  const r = root === 'scripts' ? 'scripts' : 'workspace';
  if (root === 'workspace' || root === 'scripts') {
    store.explorer.recentFiles = store.explorer.recentFiles.map((f) => {
      const moved = f.root === r ? movedPath(f.path, from, to) : null;
      return moved !== null ? { ...f, path: moved } : f;
    });
  }
}

export function onFileDeleted(store: Pick<StoreHost, 'tabs' | 'explorer'>, path: string, root: FileRoot): void {
  for (const t of [...store.tabs.list]) {
    if (tabRoot(t) === root && t.filePath && movedPath(t.filePath, path, path) !== null) store.tabs.close(t.id);
  }
  const prefix = `${root}:`;
  const conns = Object.fromEntries(
    Object.entries(store.explorer.fileConns).filter(([k]) => !(k.startsWith(prefix) && movedPath(k.slice(prefix.length), path, path) !== null)),
  );
  if (Object.keys(conns).length !== Object.keys(store.explorer.fileConns).length) store.explorer.fileConns = conns;
  const r = root === 'scripts' ? 'scripts' : 'workspace';
  const recent = store.explorer.recentFiles.filter((f) => !(f.root === r && movedPath(f.path, path, path) !== null));
  if (recent.length !== store.explorer.recentFiles.length) store.explorer.recentFiles = recent;
}

export function touchFiles(store: Pick<StoreHost, 'explorer'>, root: 'workspace' | 'scripts' | 'schema'): void {
  store.explorer.fileStamps = { ...store.explorer.fileStamps, [root]: (store.explorer.fileStamps[root] ?? 0) + 1 };
}

// ------------------------------------------------------------------ desktop

export async function reveal(store: Pick<StoreHost, 'notify'>, path: string): Promise<void> {
  try {
    await api.reveal(path);
  } catch (e) {
    store.notify.reportError(`Opening ${path}`, e, 'files');
  }
}

export async function openInTerminal(store: Pick<StoreHost, 'notify'>, path: string): Promise<void> {
  try {
    await api.openTerminal(path);
  } catch (e) {
    store.notify.reportError(`Opening a terminal at ${path}`, e, 'files');
  }
}

export function openInIntegratedTerminal(store: Pick<StoreHost, 'layout'>, dir: string): void {
  store.layout.openInIntegratedTerminal(dir);
}
