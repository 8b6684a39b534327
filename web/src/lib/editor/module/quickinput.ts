// The application's command palette, pickers, input box, go-to-line and
// context menu, on Monaco's own quick-input, quick-access and context-menu
// services. Those services are internal to Monaco (the version is pinned);
// all use of them is kept in this file.
//
// Monaco's quick input lives inside the focused code editor. So that the
// pickers also work while no editor is open or focused, a hidden background
// editor takes the focus first, and the style sheet pins the widget to the
// page rather than to that editor.

import { monaco } from './monaco';
import { StandaloneServices } from 'monaco-editor/editor/standalone/browser/standaloneServices.js';
import { IQuickInputService } from 'monaco-editor/platform/quickinput/common/quickInput.js';
import { Extensions as QuickAccessExtensions } from 'monaco-editor/platform/quickinput/common/quickAccess.js';
import { Registry } from 'monaco-editor/platform/registry/common/platform.js';
import { IContextMenuService } from 'monaco-editor/platform/contextview/browser/contextView.js';
import { Action, Separator } from 'monaco-editor/base/common/actions.js';
import Severity from 'monaco-editor/base/common/severity.js';
import {
  anchorClasses,
  anchoredX,
  filterPalette,
  menuRows,
  quickPickRows,
  type MenuItem,
  type PaletteEntry,
  type QuickPickAnchor,
  type QuickPickItem,
} from '../language/palette';

export type { MenuItem, PaletteEntry, QuickPickAnchor, QuickPickItem };

let editorCommands: PaletteEntry[] = [];
let appCommands: PaletteEntry[] = [];

/** The editor host's palette entries (shown first). */
export function setPaletteCommands(entries: PaletteEntry[]): void {
  editorCommands = [...entries];
}

/** The application shell's palette entries. */
export function setAppPaletteCommands(entries: PaletteEntry[]): void {
  appCommands = [...entries];
}

let ghost: monaco.editor.IStandaloneCodeEditor | null = null;

/** The hidden background editor that hosts quick input while no editor has the focus. */
export function ensureGhostEditor(): monaco.editor.IStandaloneCodeEditor {
  if (ghost) return ghost;
  const host = document.createElement('div');
  host.className = 'quelt-ghost-editor';
  host.setAttribute('aria-hidden', 'true');
  Object.assign(host.style, { position: 'fixed', top: '-10000px', left: '-10000px', width: '900px', height: '600px' });
  document.body.appendChild(host);
  ghost = monaco.editor.create(host, { value: '', automaticLayout: false, minimap: { enabled: false }, ariaLabel: 'Commands' });
  return ghost;
}

const quickInput = () => StandaloneServices.get(IQuickInputService);

/**
 * Gives an editor the focus when none has it, so that quick input has a
 * host. Returns a function that, once the input is closed, puts the focus
 * back where it was when the background editor had to take it.
 */
function focusForQuickInput(): () => void {
  if (monaco.editor.getEditors().some((e) => e.hasTextFocus())) return () => {};
  const before = document.activeElement as HTMLElement | null;
  const g = ensureGhostEditor();
  g.focus();
  return () => {
    const host = g.getContainerDomNode();
    const active = document.activeElement;
    if (active && active !== document.body && !host.contains(active)) return;
    if (before && before.isConnected && before !== document.body) before.focus();
    else (active as HTMLElement | null)?.blur?.();
  };
}

// The quick-input widget currently shown (there is one per editor that ever hosted one).
function visibleQuickInputWidget(): HTMLElement | null {
  const all = Array.from(document.querySelectorAll<HTMLElement>('.quick-input-widget'));
  return all.find((w) => w.style.display !== 'none') ?? null;
}

const ANCHOR_CLASSES = ['qi-anchored', 'qi-above', 'qi-right'];

function anchorWidget(widget: HTMLElement, anchor: QuickPickAnchor): void {
  widget.classList.remove(...ANCHOR_CLASSES);
  widget.classList.add(...anchorClasses(anchor));
  widget.style.setProperty('--qi-x', `${anchoredX(anchor, window.innerWidth)}px`);
  widget.style.setProperty('--qi-y', `${anchor.y}px`);
}

function unanchorWidget(widget: HTMLElement): void {
  widget.classList.remove(...ANCHOR_CLASSES);
  widget.style.removeProperty('--qi-x');
  widget.style.removeProperty('--qi-y');
}

// The palette: the quick-access provider of the empty prefix.
interface PickerLike {
  value: string;
  items: unknown[];
  matchOnLabel: boolean;
  matchOnDescription: boolean;
  matchOnDetail: boolean;
  sortByLabel: boolean;
  selectedItems: readonly { entry?: PaletteEntry }[];
  activeItems: readonly { entry?: PaletteEntry }[];
  onDidChangeValue(cb: (v: string) => void): monaco.IDisposable;
  onDidAccept(cb: () => void): monaco.IDisposable;
  hide(): void;
}

class QueltCommandsQuickAccess {
  provide(picker: PickerLike): monaco.IDisposable {
    // We filter ourselves: a label matches when it holds the text.
    picker.matchOnLabel = picker.matchOnDescription = picker.matchOnDetail = picker.sortByLabel = false;
    const update = () => {
      picker.items = filterPalette(editorCommands, appCommands, picker.value).map((entry) => ({ label: entry.label, entry }));
    };
    update();
    const subs = [
      picker.onDidChangeValue(update),
      picker.onDidAccept(() => {
        const entry = (picker.selectedItems[0] ?? picker.activeItems[0])?.entry;
        if (!entry) return;
        picker.hide();
        entry.run();
      }),
    ];
    return { dispose: () => subs.forEach((s) => s.dispose()) };
  }
}

Registry.as(QuickAccessExtensions.Quickaccess).registerQuickAccessProvider({
  ctor: QueltCommandsQuickAccess,
  prefix: '',
  helpEntries: [{ description: 'Quelt commands' }],
});

/** Opens the command palette (editor entries, then the application's). */
export function openCommandPalette(): void {
  focusForQuickInput();
  quickInput().quickAccess.show('');
}

/** Monaco's own command list of the focused editor ("> Editor commands"). */
export function openEditorCommands(): void {
  focusForQuickInput();
  quickInput().quickAccess.show('>');
}

/** A pick from a list; resolves with the chosen item's id, or null when dismissed. */
export function showQuickPick(items: QuickPickItem[], placeholder?: string, anchor?: QuickPickAnchor): Promise<string | null> {
  const restore = focusForQuickInput();
  const qp = quickInput().createQuickPick({ useSeparators: true });
  qp.items = quickPickRows(items).map((r) =>
    r.type === 'separator' ? { type: 'separator', label: r.label } : { id: r.id, label: r.label, description: r.description },
  );
  qp.placeholder = placeholder ?? '';
  qp.matchOnDescription = true;
  return new Promise((resolve) => {
    let done = false;
    let widget: HTMLElement | null = null;
    const onResize = () => {
      // Taking the focus away closes the picker, which is placed for the old size.
      const active = document.activeElement as HTMLElement | null;
      if (widget && active && widget.contains(active)) active.blur();
    };
    const finish = (id: string | null) => {
      if (done) return;
      done = true;
      window.removeEventListener('resize', onResize);
      if (widget) unanchorWidget(widget);
      resolve(id);
      subs.forEach((s) => s.dispose());
      // After the widget has closed (and given the focus back to its editor).
      queueMicrotask(() => {
        qp.dispose();
        restore();
      });
    };
    const subs = [
      qp.onDidAccept(() => {
        const it = qp.selectedItems[0] ?? qp.activeItems[0];
        const id = it && 'id' in it ? (it.id as string) : null;
        // Resolve first: hiding fires the hide event, which resolves with null.
        finish(id);
        qp.hide();
      }),
      qp.onDidHide(() => finish(null)),
    ];
    qp.show();
    if (anchor) {
      widget = visibleQuickInputWidget();
      if (widget) {
        anchorWidget(widget, anchor);
        window.addEventListener('resize', onResize);
      }
    }
  });
}

/**
 * A line of text; validate maps the text to a message, or to nothing when it
 * is fine. The message is shown from the start and follows every change; an
 * invalid text cannot be accepted.
 */
export function showInputBox(prompt: string, value = '', validate?: (text: string) => string | null | undefined): Promise<string | null> {
  const restore = focusForQuickInput();
  const box = quickInput().createInputBox();
  box.prompt = prompt;
  box.value = value;
  const check = (text: string): boolean => {
    const message = validate?.(text) || undefined;
    box.validationMessage = message;
    box.severity = message ? Severity.Error : Severity.Ignore;
    return !message;
  };
  check(value);
  return new Promise((resolve) => {
    let done = false;
    const finish = (out: string | null) => {
      if (done) return;
      done = true;
      resolve(out);
      subs.forEach((s) => s.dispose());
      queueMicrotask(() => {
        box.dispose();
        restore();
      });
    };
    const subs = [
      box.onDidChangeValue((text) => void check(text)),
      box.onDidAccept(() => {
        if (!check(box.value)) return;
        finish(box.value);
        box.hide();
      }),
      box.onDidHide(() => finish(null)),
    ];
    box.show();
  });
}

/** The editor's go-to-line box, optionally anchored at a page position. */
export function showGotoLine(anchor?: QuickPickAnchor): void {
  focusForQuickInput();
  quickInput().quickAccess.show(':');
  if (!anchor) return;
  const widget = visibleQuickInputWidget();
  if (!widget) return;
  anchorWidget(widget, anchor);
  const watch = new MutationObserver(() => {
    if (widget.style.display !== 'none') return;
    watch.disconnect();
    unanchorWidget(widget);
  });
  watch.observe(widget, { attributes: true, attributeFilter: ['style'] });
}

/** A context menu at a page position, through Monaco's menus (keyboard, submenu-free). */
export function showAppContextMenu(x: number, y: number, items: MenuItem[]): void {
  const actions = menuRows(items).map((r) => {
    if (r.type === 'separator') return new Separator();
    const a = new Action(r.id, r.label, undefined, true, async () => r.run());
    if (r.checked !== undefined) a.checked = r.checked;
    return a;
  });
  if (actions.length === 0) return;
  StandaloneServices.get(IContextMenuService).showContextMenu({
    getAnchor: () => ({ x, y }),
    getActions: () => actions,
    // Separators hold nothing to dispose.
    // The menu hides before it runs the chosen action: dispose after that.
    onHide: () =>
      setTimeout(() =>
        actions.forEach((a) => {
          if (a instanceof Action) a.dispose();
        }),
      ),
  });
}
