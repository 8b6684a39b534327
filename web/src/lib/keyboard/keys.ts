// Key bindings as texts ("Shift+F6", "F2, Ctrl+C"): reading them, matching a
// key press against them under any keyboard layout, and showing them.

export const MODIFIERS = ['Ctrl', 'Alt', 'Shift', 'Cmd'] as const;
export type Modifier = (typeof MODIFIERS)[number];

export interface Combo {
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  cmd: boolean;
  key: string;
}

/** The parts of a key press the model reads (a KeyboardEvent, or a plain object in tests). */
export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Meta', 'Alt', 'Shift', 'CapsLock', 'AltGraph', 'OS', 'Hyper', 'Super']);
const FUNCTION_KEY = /^F([1-9]|1[0-9])$/;

/** Key names: one character in upper case, "Space" for the space bar, else the platform's name. */
export function normaliseKey(key: string): string {
  if (key === ' ' || key.toLowerCase() === 'space' || key === 'Spacebar') return 'Space';
  if (key.length === 1) return key.toUpperCase();
  // "f6" typed by hand still means the function key.
  if (/^f\d{1,2}$/.test(key)) return key.toUpperCase();
  return key;
}

export function formatCombo(c: Combo): string {
  const parts: string[] = [];
  if (c.ctrl) parts.push('Ctrl');
  if (c.alt) parts.push('Alt');
  if (c.shift) parts.push('Shift');
  if (c.cmd) parts.push('Cmd');
  parts.push(c.key);
  return parts.join('+');
}

/**
 * The combination a key press makes, or null: a modifier alone makes none,
 * and neither does a key without Ctrl, Alt or Meta unless it is F1 to F19
 * (plain typing is never a shortcut).
 */
export function comboFromEvent(e: KeyLike): string | null {
  if (MODIFIER_KEYS.has(e.key) || e.key === 'Dead' || e.key === 'Unidentified' || e.key === '') return null;
  const key = normaliseKey(e.key);
  if (!e.ctrlKey && !e.altKey && !e.metaKey && !FUNCTION_KEY.test(key)) return null;
  return formatCombo({ ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey, cmd: e.metaKey, key });
}

/** Reads one combination; null when a leading part is not one of the four modifiers. */
export function parseCombo(text: string): Combo | null {
  const t = text.trim();
  if (t === '') return null;
  const parts = t.split('+');
  let key = parts.pop() as string;
  // "Ctrl++": the empty last part after a trailing "+" makes the key "+" itself.
  if (key === '' && parts.length > 0) {
    parts.pop();
    key = '+';
  }
  if (key === '') return null;
  const c: Combo = { ctrl: false, alt: false, shift: false, cmd: false, key: normaliseKey(key.trim()) };
  for (const raw of parts) {
    const p = raw.trim();
    if (p === 'Ctrl') c.ctrl = true;
    else if (p === 'Alt') c.alt = true;
    else if (p === 'Shift') c.shift = true;
    else if (p === 'Cmd') c.cmd = true;
    else return null;
  }
  return c;
}

/** The combinations of a binding text, split at commas (blanks around them ignored). */
export function bindingParts(binding: string): string[] {
  // A lone "," key would be written "Ctrl+,": keep a comma that follows a "+".
  const out: string[] = [];
  let cur = '';
  for (let i = 0; i < binding.length; i++) {
    const ch = binding[i];
    if (ch === ',' && !cur.trimEnd().endsWith('+')) {
      if (cur.trim() !== '') out.push(cur.trim());
      cur = '';
    } else cur += ch;
  }
  if (cur.trim() !== '') out.push(cur.trim());
  return out;
}

/** The letter or digit of a physical key code ("KeyZ" is Z, "Digit1" and "Numpad1" are 1). */
function codeChar(code: string | undefined): string | null {
  if (!code) return null;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  return null;
}

/**
 * The press has exactly the combination's modifiers and either produces its
 * key or sits on the physical letter or digit key of that name, so bindings
 * keep working under other keyboard layouts.
 */
export function matchesCombo(e: KeyLike, text: string): boolean {
  const c = parseCombo(text);
  if (!c) return false;
  if (e.ctrlKey !== c.ctrl || e.altKey !== c.alt || e.shiftKey !== c.shift || e.metaKey !== c.cmd) return false;
  if (normaliseKey(e.key) === c.key) return true;
  return codeChar(e.code) === c.key;
}

export function matchesBinding(e: KeyLike, binding: string | undefined | null): boolean {
  if (!binding) return false;
  for (const part of bindingParts(binding)) if (matchesCombo(e, part)) return true;
  return false;
}

const MAC_SYMBOLS: Record<Modifier, string> = { Ctrl: '⌃', Alt: '⌥', Shift: '⇧', Cmd: '⌘' };

/** How a binding shows: macOS symbols there, else the text; several combinations joined by " / ". */
export function displayBinding(binding: string, mac: boolean): string {
  const parts = bindingParts(binding);
  return parts
    .map((p) => {
      if (!mac) return p;
      const c = parseCombo(p);
      if (!c) return p;
      return (
        (c.ctrl ? MAC_SYMBOLS.Ctrl : '') +
        (c.alt ? MAC_SYMBOLS.Alt : '') +
        (c.shift ? MAC_SYMBOLS.Shift : '') +
        (c.cmd ? MAC_SYMBOLS.Cmd : '') +
        c.key
      );
    })
    .join(' / ');
}

/** The page's fixed shortcuts, which no binding may take. */
export function reservedCombos(mac: boolean): string[] {
  const p = mac ? 'Cmd' : 'Ctrl';
  const shiftF = mac ? 'Shift+Cmd+F' : 'Ctrl+Shift+F';
  return [`${p}+K`, `${p}+S`, `${p}+O`, `${p}+B`, `${p}+F`, shiftF, `${p}+Enter`, 'Ctrl+`'];
}

/** Whether a combination (as comboFromEvent writes it) is one of the page's own. */
export function isReserved(combo: string, mac: boolean): boolean {
  const c = parseCombo(combo);
  if (!c) return false;
  const norm = formatCombo(c);
  return reservedCombos(mac).some((r) => {
    const rc = parseCombo(r);
    return rc !== null && formatCombo(rc) === norm;
  });
}

/** Whether the press is the primary modifier alone (Cmd on macOS, else Ctrl) with this key. */
export function isPrimaryWith(e: KeyLike, key: string, mac: boolean): boolean {
  const primary = mac ? e.metaKey : e.ctrlKey;
  const other = mac ? e.ctrlKey : e.metaKey;
  if (!primary || other || e.altKey || e.shiftKey) return false;
  return normaliseKey(e.key) === key || codeChar(e.code) === key;
}
