// The one window-level key handler, run in the capture phase before every
// other handler. It turns the bindings of the settings into actions; the first
// step that applies consumes the press, and a press no step takes goes on to
// the page untouched.

import { isPrimaryWith, matchesBinding, normaliseKey, type KeyLike } from './keys';

export type SideTabName = 'connections' | 'schema' | 'files' | 'snippets';

export interface KeyActions {
  mac: boolean;
  termSupported: boolean;
  /** The binding text of a setting ("" when unbound). */
  binding(key: string): string;
  toggleTerminal(): void;
  cycleFocus(direction: 1 | -1): void;
  togglePanel(): void;
  /** Selects the side tab and focuses the sidebar; false when the tab is hidden. */
  openSideTab(tab: SideTabName): boolean;
  focusSidebar(): void;
  focusEditor(): void;
  cycleSideTab(): void;
  /** Primary+K; false leaves the key to the page. */
  primaryK?(): boolean;
  /** Primary+S: saves the active tab's file; false when it has none. */
  saveFile?(): boolean;
  /** Primary+O: the Explorer; false without a workspace. */
  openExplorer(): boolean;
  toggleSidebar(): void;
  /** Whether the active tab is one the run key applies to. */
  canRun(): boolean;
  run(): void;
}

export interface KeyTarget {
  closest(selector: string): unknown;
  tagName?: string;
  isContentEditable?: boolean;
  type?: string;
}

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'password', 'email', 'number', 'url', 'tel', '']);

function isTextField(t: KeyTarget | null): boolean {
  if (!t) return false;
  if (t.tagName === 'TEXTAREA') return true;
  if (t.tagName === 'INPUT') return TEXT_INPUT_TYPES.has((t.type ?? '').toLowerCase());
  return !!t.isContentEditable;
}

const plain = (e: KeyLike) => !e.ctrlKey && !e.altKey && !e.metaKey;

/**
 * Keys a focused widget keeps for itself even when a window binding uses
 * them: the results grid edits a cell with F2, and the editor keeps F3 and
 * Shift+F3 (find next and previous) and F8 and Shift+F8 (next and previous
 * problem). Window bindings on these keys still work everywhere else.
 */
export function ownedByFocusedWidget(e: KeyLike, target: KeyTarget | null): boolean {
  if (!target || !plain(e)) return false;
  const key = normaliseKey(e.key);
  if (target.closest('[data-zone-item="grid"], [role="grid"]') && key === 'F2' && !e.shiftKey) return true;
  if (target.closest('.monaco-editor') && (key === 'F3' || key === 'F8')) return true;
  return false;
}

/**
 * Whether the run key goes to the run action for the active tab: every tab
 * but the Settings, Account and connection-editor pages (the run action
 * itself decides what a tab can run), so that the key never reloads the page
 * from a file or schema tab.
 */
export function runKeyApplies(tab: { kind?: string } | null | undefined): boolean {
  if (!tab) return false;
  return tab.kind !== 'settings' && tab.kind !== 'account' && tab.kind !== 'connection';
}

const SIDE_BINDINGS: [string, SideTabName][] = [
  ['keyboard.tabConnections', 'connections'],
  ['keyboard.tabSchema', 'schema'],
  ['keyboard.tabFiles', 'files'],
  ['keyboard.tabSnippets', 'snippets'],
];

/** Runs the ordered steps; answers whether the press was consumed. */
export function handleWindowKey(e: KeyLike, target: KeyTarget | null, a: KeyActions): boolean {
  const captureArea = target?.closest('[data-key-capture]') as { getAttribute?(n: string): string | null } | null;
  const inTerminal = !!target?.closest('[data-key-capture="terminal"]');
  const captured = !!captureArea && !inTerminal;

  // 2. The terminal toggle, which also works inside the terminal.
  if (!captured && a.termSupported && matchesBinding(e, a.binding('terminal.keybinding'))) {
    a.toggleTerminal();
    return true;
  }
  // 3. Focus cycling and the panel toggle, the ways out of the terminal.
  if (!captured) {
    if (matchesBinding(e, a.binding('keyboard.cycleFocus'))) {
      a.cycleFocus(1);
      return true;
    }
    if (matchesBinding(e, a.binding('keyboard.cycleFocusBack'))) {
      a.cycleFocus(-1);
      return true;
    }
    if (matchesBinding(e, a.binding('keyboard.togglePanel'))) {
      a.togglePanel();
      return true;
    }
  }
  // 4. Everything else typed in a capture area is its own.
  if (captureArea) return false;

  const owned = ownedByFocusedWidget(e, target);
  const inEditor = !!target?.closest('.monaco-editor');
  // 5. The side panels, unless typing in a field outside the editor.
  if (!owned && !(isTextField(target) && !inEditor)) {
    for (const [key, tab] of SIDE_BINDINGS) {
      if (!matchesBinding(e, a.binding(key))) continue;
      if (a.openSideTab(tab)) return true;
      break;
    }
  }
  // 6. Sidebar and editor focus, side-panel cycling.
  if (matchesBinding(e, a.binding('keyboard.focusSidebar'))) {
    a.focusSidebar();
    return true;
  }
  if (matchesBinding(e, a.binding('keyboard.focusEditor'))) {
    a.focusEditor();
    return true;
  }
  if (!owned && matchesBinding(e, a.binding('keyboard.cycleSideTab'))) {
    a.cycleSideTab();
    return true;
  }
  // 7. The fixed shortcuts of the primary modifier.
  if (isPrimaryWith(e, 'K', a.mac)) {
    if (a.primaryK?.()) return true;
  } else if (isPrimaryWith(e, 'S', a.mac)) {
    if (a.saveFile?.()) return true;
  } else if (isPrimaryWith(e, 'O', a.mac)) {
    if (a.openExplorer()) return true;
  } else if (isPrimaryWith(e, 'B', a.mac)) {
    a.toggleSidebar();
    return true;
  }
  // 8. The run key.
  if (a.canRun() && matchesBinding(e, a.binding('run.keybinding'))) {
    a.run();
    return true;
  }
  return false;
}
