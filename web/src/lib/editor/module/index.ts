// The editor module: everything that ships in Monaco's chunk and that the
// page reaches through `loadEditorModule`. The rest of the application uses
// the editor only through these exports.

import { monaco } from './monaco';
import { applyQueltTheme, normaliseColor } from './theme';
import { ensureDotenvLanguage, ensureJsonLanguage, ensurePgsqlLanguage, MAX_TOKENIZED_LINE, setSchemaSource } from './languages';
import {
  ensureGhostEditor,
  openCommandPalette,
  openEditorCommands,
  setAppPaletteCommands,
  setPaletteCommands,
  showAppContextMenu,
  showGotoLine,
  showInputBox,
  showQuickPick,
  type MenuItem,
  type PaletteEntry,
  type QuickPickAnchor,
  type QuickPickItem,
} from './quickinput';
import { completionMapFromSchema } from '../language/schemaMap';
import { pgsqlLanguageId } from '../language/pgsql';

export default monaco;
export {
  monaco,
  applyQueltTheme,
  normaliseColor,
  ensurePgsqlLanguage,
  ensureJsonLanguage,
  ensureDotenvLanguage,
  setSchemaSource,
  MAX_TOKENIZED_LINE,
  completionMapFromSchema,
  pgsqlLanguageId,
  setPaletteCommands,
  setAppPaletteCommands,
  openCommandPalette,
  openEditorCommands,
  showQuickPick,
  showInputBox,
  showGotoLine,
  showAppContextMenu,
  ensureGhostEditor,
};
export type { MenuItem, PaletteEntry, QuickPickAnchor, QuickPickItem };
