// The shell's quick pickers (Open Recent, Go to File, selection commands,
// editor settings) and its command palette entries. The entries are built
// here from the store; the components only show them through the editor
// module and run what was picked.

import { errorMessage } from '../api/errors';
import type { RecentDir } from '../api/types';
import type { QuickPickItem } from '../editor/language/palette';
import { displayBinding } from '../keyboard/keys';
import { settingsRegistry, type SettingEntry } from '../settings/registry';
import type { AppStore } from '../store/app.svelte';
import { pastTime } from '../format/text';

const NONE = '__none__';
const baseName = (path: string) => path.split('/').filter(Boolean).pop() ?? path;

// ------------------------------------------------------------ Open Recent

export function recentDirItems(dirs: RecentDir[] | null | undefined, now = Date.now()): QuickPickItem[] {
  const list = Array.isArray(dirs) ? dirs : [];
  if (list.length === 0)
    return [{ id: NONE, label: 'No recent directories yet', description: 'Directories you open in Quelt will show up here' }];
  return [
    { separator: 'Recent directories' },
    ...list.map((d) => ({
      id: d.path,
      label: d.name || d.path,
      description: `${pastTime(d.lastOpenedAt, now)}  ·  ${d.path}`,
    })),
  ];
}

export interface OpenRecentDeps {
  /** Stores the session document now and waits for the answer. */
  saveSession: () => Promise<void>;
  switchWorkspace: (dir: string) => Promise<unknown>;
  reload: () => void;
}

/**
 * Switches to a picked directory. The document is saved and the save awaited
 * before the switch: a save still in flight afterwards would land in the new
 * workspace's session file. When the switch fails, saving is turned back on,
 * or the page would stop keeping its session without a word.
 */
export async function openRecentDir(store: Pick<AppStore, 'notify' | 'sessionLoaded' | 'suspendSessionSaves'>, dir: string | null, deps: OpenRecentDeps): Promise<boolean> {
  if (!dir || dir === NONE) return false;
  const wasLoaded = store.sessionLoaded;
  try {
    await deps.saveSession();
  } catch {
    // a failed save does not keep the user in this directory
  }
  store.suspendSessionSaves();
  try {
    await deps.switchWorkspace(dir);
  } catch (e) {
    store.sessionLoaded = wasLoaded;
    store.notify.showToast(errorMessage(e));
    return false;
  }
  deps.reload();
  return true;
}

// ------------------------------------------------------------- Go to File

export function goToFileItems(store: Pick<AppStore, 'explorer' | 'tabs'>, now = Date.now()): QuickPickItem[] {
  const open = store.tabs.list.filter((t) => t.filePath && t.fileRoot !== 'settings');
  const openKeys = new Set(open.map((t) => `${t.fileRoot ?? 'workspace'}:${t.filePath}`));
  const recent = store.explorer.recentFiles
    .map((r, i) => ({ r, i }))
    .filter(({ r }) => !openKeys.has(`${r.root}:${r.path}`));
  if (open.length === 0 && recent.length === 0)
    return [{ id: NONE, label: 'No files open or recently opened yet', description: 'Files and scripts you open will show up here' }];
  const items: QuickPickItem[] = [];
  if (open.length > 0) {
    items.push({ separator: 'Open' });
    for (const t of open)
      items.push({
        id: `tab:${t.id}`,
        label: baseName(t.filePath!),
        description: `${t.filePath}${t.id === store.tabs.activeId ? '  ·  current' : ''}`,
      });
  }
  if (recent.length > 0) {
    items.push({ separator: 'Recent' });
    for (const { r, i } of recent)
      items.push({ id: `recent:${i}`, label: baseName(r.path), description: `${pastTime(r.at, now)}  ·  ${r.path}` });
  }
  return items;
}

/** Opens what Go to File picked as a pinned tab. */
export async function openPickedFile(store: Pick<AppStore, 'explorer' | 'files' | 'tabs'>, id: string | null): Promise<void> {
  if (!id || id === NONE) return;
  if (id.startsWith('tab:')) {
    const tabId = Number(id.slice(4));
    if (!store.tabs.list.some((t) => t.id === tabId)) return;
    store.tabs.activeId = tabId;
    store.tabs.pin(tabId);
    return;
  }
  if (id.startsWith('recent:')) {
    const r = store.explorer.recentFiles[Number(id.slice(7))];
    if (r) await store.files.pin(r.path, r.root);
  }
}

// ------------------------------------------------------ selection commands

/** Groups of the selection picker: label and the editor command it runs. */
export const SELECTION_COMMANDS: [string, [string, string][]][] = [
  [
    'Select',
    [
      ['Select All', 'selectAll'],
      ['Expand Line Selection', 'selectLine'],
      ['Expand Selection', 'expandSelection'],
      ['Shrink Selection', 'shrinkSelection'],
      ['Select to Bracket', 'selectToBracket'],
    ],
  ],
  [
    'Occurrences',
    [
      ['Add Next Occurrence', 'nextOccurrence'],
      ['Add Previous Occurrence', 'prevOccurrence'],
      ['Select All Occurrences', 'selectAllOccurrences'],
    ],
  ],
  [
    'Multiple cursors',
    [
      ['Add Cursor Above', 'cursorAbove'],
      ['Add Cursor Below', 'cursorBelow'],
      ['Add Cursors to Line Ends', 'cursorLineEnds'],
    ],
  ],
];

export function selectionItems(): QuickPickItem[] {
  const items: QuickPickItem[] = [];
  for (const [group, cmds] of SELECTION_COMMANDS) {
    items.push({ separator: group });
    for (const [label, cmd] of cmds) items.push({ id: cmd, label });
  }
  return items;
}

// --------------------------------------------------------- editor settings

export function editorSettingEntries(): SettingEntry[] {
  return settingsRegistry.filter((e) => e.key.startsWith('editor.'));
}

export function editorSettingItems(store: Pick<AppStore, 'settings'>): QuickPickItem[] {
  return [
    { separator: 'Editor settings (saved for this directory)' },
    ...editorSettingEntries().map((e) => ({ id: e.key, label: e.label, description: String(store.settings.get(e.key) ?? '') })),
  ];
}

export function enumOptionItems(entry: SettingEntry, current: unknown): QuickPickItem[] {
  return (entry.options ?? []).map((o) => ({ id: o, label: o, ...(o === current ? { description: 'current' } : {}) }));
}

/** The input box's check: only a positive number passes. */
export function positiveNumberIssue(text: string): string | null {
  const t = text.trim();
  const n = Number(t);
  return t !== '' && Number.isFinite(n) && n > 0 ? null : 'Enter a positive number';
}

// ---------------------------------------------------------------- palette

export interface PaletteActions {
  openRecent: () => void;
  goToFile: () => void;
  editorSettings: () => void;
  setTheme: (t: 'dark' | 'light') => void;
  focusSidebar: () => void;
  focusEditor: () => void;
  focusResults: () => void;
  focusPanel: () => void;
  togglePanel: () => void;
  shortcuts: () => void;
}

export function appPaletteEntries(
  binding: (key: string) => string,
  mac: boolean,
  a: PaletteActions,
): { label: string; run: () => void }[] {
  const keys = (key: string) => displayBinding(binding(key), mac);
  return [
    { label: 'Quelt: Open Recent', run: a.openRecent },
    { label: 'Quelt: Go to File', run: a.goToFile },
    { label: 'Quelt: Editor settings (for this dir)', run: a.editorSettings },
    { label: 'Quelt: Color theme: Dark', run: () => a.setTheme('dark') },
    { label: 'Quelt: Color theme: Light', run: () => a.setTheme('light') },
    { label: `Quelt: Focus Sidebar (${keys('keyboard.focusSidebar')})`, run: a.focusSidebar },
    { label: `Quelt: Focus Editor (${keys('keyboard.focusEditor')})`, run: a.focusEditor },
    { label: 'Quelt: Focus Results', run: a.focusResults },
    { label: 'Quelt: Focus Panel', run: a.focusPanel },
    { label: `Quelt: Toggle Bottom Panel (${keys('keyboard.togglePanel')})`, run: a.togglePanel },
    { label: 'Quelt: Keyboard Shortcuts', run: a.shortcuts },
  ];
}
