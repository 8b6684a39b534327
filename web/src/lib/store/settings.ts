// Reading the two settings scopes. The full registry (labels, validation, the
// Settings page) lives with the settings views; this is what the run flow,
// the grid and the shell need: a key's value with the local scope winning
// over the global one, and the defaults of the keys they read.

export const SETTING_DEFAULTS: Record<string, unknown> = {
  'run.keybinding': 'F5',
  'run.wholeScript': 'off',
  theme: 'dark',
  'ui.tooltipDelay': 180,
  'editor.fontSize': 13,
  'editor.tabSize': 2,
  'editor.indentUsing': 'spaces',
  'editor.renderWhitespace': 'all',
  'editor.wordWrap': 'off',
  'editor.lineNumbers': 'on',
  'editor.minimap': 'off',
  'editor.smoothScrolling': 'on',
  'connection.default': '',
  'connection.display': 'name',
  'results.spoolMaxRows': 1000000,
  'results.spoolMaxBytes': 536870912,
  'messages.columns': 'time,level,message,location',
  'session.saveDelay': '600',
  'sidebar.connections': 'on',
  'sidebar.files': 'on',
  'sidebar.snippets': 'on',
};

/** Keys only the global scope may hold. */
export const GLOBAL_ONLY = new Set(['theme', 'ui.tooltipDelay', 'results.spoolDir', 'terminal.shell']);

export interface Scopes {
  global: Record<string, unknown>;
  local: Record<string, unknown>;
}

export function resolveSetting(scopes: Scopes, key: string): unknown {
  if (!GLOBAL_ONLY.has(key) && Object.prototype.hasOwnProperty.call(scopes.local, key)) return scopes.local[key];
  if (Object.prototype.hasOwnProperty.call(scopes.global, key)) return scopes.global[key];
  return SETTING_DEFAULTS[key];
}

/** A setting that is a finite number, else undefined (numbers written as text count). */
export function finiteNumber(v: unknown): number | undefined {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
  return undefined;
}

export function clampInt(v: unknown, lo: number, hi: number, dflt: number): number {
  const n = finiteNumber(v);
  if (n === undefined) return dflt;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}
