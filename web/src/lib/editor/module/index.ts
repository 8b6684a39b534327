// The editor module: everything that ships in Monaco's chunk and that the
// page reaches through `loadEditorModule`. SQL uses Monaco's plain SQL mode.

import { monaco } from './monaco';
import { applyQueltTheme, normaliseColor } from './theme';

export { monaco, applyQueltTheme, normaliseColor };

export interface PaletteCommand {
  id: string;
  label: string;
  run: () => void;
}

let appCommands: PaletteCommand[] = [];
const registered = new Map<monaco.editor.IStandaloneCodeEditor, monaco.IDisposable[]>();

/** The application's entries of the command palette, offered in every editor. */
export function setAppPaletteCommands(cmds: PaletteCommand[]): void {
  appCommands = cmds;
  for (const ed of registered.keys()) addPaletteCommands(ed);
}

export function addPaletteCommands(ed: monaco.editor.IStandaloneCodeEditor, extra: PaletteCommand[] = []): void {
  for (const d of registered.get(ed) ?? []) d.dispose();
  const ds = [...extra, ...appCommands].map((c) => ed.addAction({ id: c.id, label: c.label, run: () => c.run() }));
  registered.set(ed, ds);
}

export function forgetEditor(ed: monaco.editor.IStandaloneCodeEditor): void {
  for (const d of registered.get(ed) ?? []) d.dispose();
  registered.delete(ed);
}

export function openCommandPalette(ed: monaco.editor.IStandaloneCodeEditor | null): void {
  if (!ed) return;
  ed.focus();
  ed.trigger('quelt', 'editor.action.quickCommand', null);
}

export function ensureSqlLanguage(): string {
  return 'sql';
}
