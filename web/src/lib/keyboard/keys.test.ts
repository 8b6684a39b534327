import { describe, expect, it, vi } from 'vitest';
import { handleWindowKey, runKeyApplies, type KeyActions, type KeyTarget } from './handler';
import { bindingParts, comboFromEvent, displayBinding, isReserved, matchesBinding, matchesCombo, parseCombo, type KeyLike } from './keys';

const ev = (key: string, mods: Partial<KeyLike> = {}, code?: string): KeyLike => ({
  key,
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('parseCombo', () => {
  it.each([
    ['Ctrl++', { ctrl: true, alt: false, shift: false, cmd: false, key: '+' }],
    ['Shift+F6', { ctrl: false, alt: false, shift: true, cmd: false, key: 'F6' }],
    ['Ctrl+Alt+Shift+Cmd+k', { ctrl: true, alt: true, shift: true, cmd: true, key: 'K' }],
    ['Ctrl+`', { ctrl: true, alt: false, shift: false, cmd: false, key: '`' }],
    ['Ctrl+Space', { ctrl: true, alt: false, shift: false, cmd: false, key: 'Space' }],
    ['Hyper+K', null],
    ['ctrl+K', null],
    ['', null],
  ])('%j', (text, want) => {
    expect(parseCombo(text)).toEqual(want);
  });

  it('splits bindings at commas, keeping a comma key', () => {
    expect(bindingParts('F2, Ctrl+C')).toEqual(['F2', 'Ctrl+C']);
    expect(bindingParts(' F5 ,Ctrl+R ')).toEqual(['F5', 'Ctrl+R']);
    expect(bindingParts('Ctrl+,, F1')).toEqual(['Ctrl+,', 'F1']);
  });
});

describe('comboFromEvent', () => {
  it.each([
    [ev('Shift', { shiftKey: true }), null],
    [ev('Control', { ctrlKey: true }), null],
    [ev('q'), null],
    [ev('Q', { shiftKey: true }), null],
    [ev('F7'), 'F7'],
    [ev('F6', { shiftKey: true }), 'Shift+F6'],
    [ev('k', { ctrlKey: true }), 'Ctrl+K'],
    [ev(' ', { ctrlKey: true }), 'Ctrl+Space'],
    [ev('1', { metaKey: true, altKey: true }), 'Alt+Cmd+1'],
  ])('%j gives %j', (e, want) => {
    expect(comboFromEvent(e)).toBe(want);
  });
});

describe('matching', () => {
  it.each([
    ['the produced key', ev('z', { ctrlKey: true }, 'KeyY'), 'Ctrl+Z', true],
    ['the physical key under another layout', ev('y', { ctrlKey: true }, 'KeyZ'), 'Ctrl+Z', true],
    ['a shifted digit by its key code', ev('!', { ctrlKey: true, shiftKey: true }, 'Digit1'), 'Ctrl+Shift+1', true],
    ['an extra modifier', ev('z', { ctrlKey: true, shiftKey: true }, 'KeyZ'), 'Ctrl+Z', false],
    ['a missing modifier', ev('F6', {}, 'F6'), 'Shift+F6', false],
    ['Cmd is Meta', ev('0', { metaKey: true }, 'Digit0'), 'Cmd+0', true],
    ['Cmd is not Ctrl', ev('0', { ctrlKey: true }, 'Digit0'), 'Cmd+0', false],
    ['the backquote', ev('`', { ctrlKey: true }, 'Backquote'), 'Ctrl+`', true],
    ['not a combo never matches', ev('k', { ctrlKey: true }, 'KeyK'), 'Hyper+K', false],
  ])('%s', (_n, e, text, want) => {
    expect(matchesCombo(e, text)).toBe(want);
  });

  it('matches any part of a binding and never an empty one', () => {
    expect(matchesBinding(ev('c', { ctrlKey: true }, 'KeyC'), 'F2, Ctrl+C')).toBe(true);
    expect(matchesBinding(ev('F2'), 'F2, Ctrl+C')).toBe(true);
    expect(matchesBinding(ev('F3'), 'F2, Ctrl+C')).toBe(false);
    expect(matchesBinding(ev('F2'), '')).toBe(false);
  });
});

describe('display and reserved combinations', () => {
  it('shows symbols on macOS and joins parts with a slash', () => {
    expect(displayBinding('F5, Ctrl+R', true)).toBe('F5 / ⌃R');
    expect(displayBinding('Alt+Shift+Cmd+K', true)).toBe('⌥⇧⌘K');
    expect(displayBinding('F5, Ctrl+R', false)).toBe('F5 / Ctrl+R');
    expect(displayBinding('Shift+F6', false)).toBe('Shift+F6');
  });

  it('reserves the primary modifier shortcuts', () => {
    expect(isReserved('Ctrl+K', false)).toBe(true);
    expect(isReserved('Ctrl+Shift+F', false)).toBe(true);
    expect(isReserved('Ctrl+`', true)).toBe(true);
    expect(isReserved('Cmd+K', true)).toBe(true);
    expect(isReserved('Ctrl+K', true)).toBe(false);
    expect(isReserved('Ctrl+J', false)).toBe(false);
  });
});

// ----------------------------------------------------------- window keys

const DEFAULTS: Record<string, string> = {
  'terminal.keybinding': 'Ctrl+`',
  'keyboard.cycleFocus': 'F6',
  'keyboard.cycleFocusBack': 'Shift+F6',
  'keyboard.togglePanel': 'Ctrl+J',
  'keyboard.focusSidebar': 'Ctrl+0',
  'keyboard.focusEditor': 'Ctrl+1',
  'keyboard.cycleSideTab': 'F8',
  'keyboard.tabConnections': 'F2',
  'keyboard.tabSchema': 'F3',
  'keyboard.tabFiles': 'F4',
  'keyboard.tabSnippets': 'F7',
  'run.keybinding': 'F5',
};

function actions(over: Partial<KeyActions> = {}) {
  const calls: string[] = [];
  const a: KeyActions = {
    mac: false,
    termSupported: true,
    binding: (k) => DEFAULTS[k] ?? '',
    toggleTerminal: () => calls.push('terminal'),
    cycleFocus: (d) => calls.push(`cycle${d}`),
    togglePanel: () => calls.push('panel'),
    openSideTab: (t) => (calls.push(`side:${t}`), true),
    focusSidebar: () => calls.push('sidebar'),
    focusEditor: () => calls.push('editor'),
    cycleSideTab: () => calls.push('cycleSide'),
    saveFile: () => false,
    openExplorer: () => (calls.push('explorer'), true),
    toggleSidebar: () => calls.push('toggleSidebar'),
    canRun: () => true,
    run: () => calls.push('run'),
    ...over,
  };
  return { a, calls };
}

/** A focus target inside the elements named by the selectors it answers to. */
const at = (inside: string[], extra: Partial<KeyTarget> = {}): KeyTarget => ({
  closest: (sel: string) => (sel.split(',').some((s) => inside.includes(s.trim())) ? {} : null),
  ...extra,
});
const terminal = at(['[data-key-capture]', '[data-key-capture="terminal"]']);
const bindingField = at(['[data-key-capture]']);

describe('window key handler', () => {
  it('lets the terminal keep keys except the toggle, focus cycling and the panel toggle', () => {
    const { a, calls } = actions();
    expect(handleWindowKey(ev('F6', { shiftKey: true }), terminal, a)).toBe(true);
    expect(handleWindowKey(ev('`', { ctrlKey: true }, 'Backquote'), terminal, a)).toBe(true);
    expect(handleWindowKey(ev('j', { ctrlKey: true }, 'KeyJ'), terminal, a)).toBe(true);
    expect(handleWindowKey(ev('F2'), terminal, a)).toBe(false);
    expect(handleWindowKey(ev('b', { ctrlKey: true }, 'KeyB'), terminal, a)).toBe(false);
    expect(calls).toEqual(['cycle-1', 'terminal', 'panel']);
  });

  it('leaves every key to a binding capture field', () => {
    const { a, calls } = actions();
    expect(handleWindowKey(ev('F6'), bindingField, a)).toBe(false);
    expect(handleWindowKey(ev('`', { ctrlKey: true }), bindingField, a)).toBe(false);
    expect(calls).toEqual([]);
  });

  it('does not open side panels while typing in a field outside the editor', () => {
    const { a, calls } = actions();
    const input = at([], { tagName: 'INPUT', type: 'search' });
    expect(handleWindowKey(ev('F2'), input, a)).toBe(false);
    expect(handleWindowKey(ev('F2'), at(['.monaco-editor'], { tagName: 'TEXTAREA' }), a)).toBe(true);
    expect(calls).toEqual(['side:connections']);
  });

  it('leaves F2 to the results grid and F3 and F8 to the editor', () => {
    const { a, calls } = actions();
    const grid = at(['[data-zone-item="grid"]']);
    const editor = at(['.monaco-editor'], { tagName: 'TEXTAREA' });
    expect(handleWindowKey(ev('F2'), grid, a)).toBe(false);
    expect(handleWindowKey(ev('F3'), editor, a)).toBe(false);
    expect(handleWindowKey(ev('F3', { shiftKey: true }), editor, a)).toBe(false);
    expect(handleWindowKey(ev('F8'), editor, a)).toBe(false);
    expect(handleWindowKey(ev('F3'), grid, a)).toBe(true);
    expect(handleWindowKey(ev('F8'), at([]), a)).toBe(true);
    expect(calls).toEqual(['side:schema', 'cycleSide']);
  });

  it('stops looking at side-panel bindings at a hidden tab', () => {
    const { a, calls } = actions({
      binding: (k) => (k === 'keyboard.tabSnippets' || k === 'keyboard.tabFiles' ? 'F4' : (DEFAULTS[k] ?? '')),
      openSideTab: (t) => (calls.push(`try:${t}`), false),
    });
    expect(handleWindowKey(ev('F4'), at([]), a)).toBe(false);
    expect(calls).toEqual(['try:files']);
  });

  it('leaves Ctrl+S to the browser when the tab has no file', () => {
    const save = vi.fn(() => false);
    const { a } = actions({ saveFile: save });
    expect(handleWindowKey(ev('s', { ctrlKey: true }, 'KeyS'), at([]), a)).toBe(false);
    expect(save).toHaveBeenCalledOnce();
  });

  it('runs with the run key only on a tab that runs', () => {
    const { a, calls } = actions();
    expect(handleWindowKey(ev('F5'), at([]), a)).toBe(true);
    const other = actions({ canRun: () => false });
    expect(handleWindowKey(ev('F5'), at([]), other.a)).toBe(false);
    expect(calls).toEqual(['run']);
  });

  it('uses the primary modifier of the platform', () => {
    const mac = actions({ mac: true });
    expect(handleWindowKey(ev('b', { metaKey: true }, 'KeyB'), at([]), mac.a)).toBe(true);
    expect(handleWindowKey(ev('b', { ctrlKey: true }, 'KeyB'), at([]), mac.a)).toBe(false);
    expect(mac.calls).toEqual(['toggleSidebar']);
  });
});

describe('which tabs the run key applies to', () => {
  it.each([
    [{ kind: undefined }, true],
    [{ kind: 'sql' }, true],
    // A file or schema tab takes the key too, so F5 never reloads the page from it.
    [{ kind: undefined, filePath: 'global/settings.json' }, true],
    [{ kind: 'settings' }, false],
    [{ kind: 'account' }, false],
    [{ kind: 'connection' }, false],
    [undefined, false],
  ])('%o → %s', (tab, expected) => {
    expect(runKeyApplies(tab)).toBe(expected);
  });
});
