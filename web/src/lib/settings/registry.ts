// The list of every application setting the page knows: its type, default,
// scope rule and the text the Settings page and the global template show.
// Keys the server reads are only edited here; the server applies them.

export type SettingType = 'enum' | 'number' | 'string' | 'keybinding';

export interface SettingEntry {
  key: string;
  label: string;
  description: string;
  category: string;
  type: SettingType;
  default: unknown;
  options?: string[];
  /** Anchored: the whole text must match. */
  pattern?: string;
  /** Numbers: the range the description states, both ends allowed. */
  min?: number;
  max?: number;
  /** Numbers: whole numbers only. */
  integer?: boolean;
  /** Only the global settings file may hold the key. */
  globalOnly?: boolean;
  /** The local file may turn the switch off but never on: its "on" is ignored. */
  localOffOnly?: boolean;
}

/** The page runs on macOS (some shortcuts differ there). */
export function detectMac(): boolean {
  const p = typeof navigator !== 'undefined' ? navigator.platform || '' : '';
  return /Mac|iPhone|iPad/.test(p);
}

export const MESSAGE_COLUMNS_PATTERN =
  '(?:time|level|code|message|detail|hint|location)(?:,(?:time|level|code|message|detail|hint|location))*';

/**
 * Keys of the store's own settings record, kept in the global file beside the
 * application settings. They are not registry entries, yet they belong there.
 */
export const STORE_RECORD_KEYS: ReadonlySet<string> = new Set(['mcpHttpEnabled', 'aiModel']);

const onOff = ['on', 'off'];
const offOn = ['off', 'on'];

export function buildRegistry(mac: boolean): SettingEntry[] {
  const primary = mac ? 'Cmd' : 'Ctrl';
  const alt = (key: string, letter: string) => (mac ? `${key}, Ctrl+${letter}` : key);
  return [
    {
      key: 'run.keybinding',
      label: 'Run keybinding',
      category: 'Editor',
      type: 'keybinding',
      default: 'F5',
      description:
        'Shortcut that runs the active tab like the Run button. Ctrl+Enter (Cmd+Enter on macOS) always runs in the editor as well; several shortcuts can be given separated by commas.',
    },
    {
      key: 'run.wholeScript',
      label: 'Run without a selection',
      category: 'Editor',
      type: 'enum',
      default: 'off',
      options: offOn,
      description:
        'Whether Run may execute the whole text of the tab when nothing is selected. When off, select what to run first (Select All runs everything).',
    },
    {
      key: 'theme',
      label: 'Theme',
      category: 'Appearance',
      type: 'enum',
      default: 'dark',
      options: ['dark', 'light'],
      globalOnly: true,
      description: 'Colour theme of the whole window, the editor and the terminal. Only the global settings file holds it.',
    },
    {
      key: 'ui.tooltipDelay',
      label: 'Tooltip delay (ms)',
      category: 'Appearance',
      type: 'number',
      default: 180,
      globalOnly: true,
      description:
        "Milliseconds before the page's own tooltips show, from 0 to 2000 (other values are clamped). Only the global settings file holds it.",
    },
    {
      key: 'editor.fontSize',
      label: 'Editor font size',
      category: 'Editor',
      type: 'number',
      default: 13,
      min: 8,
      max: 32,
      description: 'Font size in pixels of the editor and the terminal, from 8 to 32.',
    },
    {
      key: 'editor.tabSize',
      label: 'Editor tab size',
      category: 'Editor',
      type: 'number',
      default: 2,
      min: 1,
      max: 8,
      integer: true,
      description: 'Columns per indentation level in the editor, a whole number from 1 to 8.',
    },
    {
      key: 'editor.indentUsing',
      label: 'Editor indentation',
      category: 'Editor',
      type: 'enum',
      default: 'spaces',
      options: ['spaces', 'tabs'],
      description: 'Whether the Tab key inserts spaces or a tab character.',
    },
    {
      key: 'editor.renderWhitespace',
      label: 'Editor whitespace rendering',
      category: 'Editor',
      type: 'enum',
      default: 'all',
      options: ['all', 'boundary', 'selection', 'trailing', 'none'],
      description: 'Which white space the editor draws visibly.',
    },
    {
      key: 'editor.wordWrap',
      label: 'Editor word wrap',
      category: 'Editor',
      type: 'enum',
      default: 'off',
      options: offOn,
      description: 'Wrap long lines at the edge of the editor instead of scrolling sideways.',
    },
    {
      key: 'editor.lineNumbers',
      label: 'Editor line numbers',
      category: 'Editor',
      type: 'enum',
      default: 'on',
      options: ['on', 'relative', 'off'],
      description: 'Line numbers in the gutter: absolute, relative to the cursor, or none.',
    },
    {
      key: 'editor.minimap',
      label: 'Editor minimap',
      category: 'Editor',
      type: 'enum',
      default: 'off',
      options: offOn,
      description: 'Show the overview strip of the whole text at the right edge of the editor.',
    },
    {
      key: 'editor.smoothScrolling',
      label: 'Editor smooth scrolling',
      category: 'Editor',
      type: 'enum',
      default: 'on',
      options: onOff,
      description: 'Animate scrolling in the editor.',
    },
    {
      key: 'sidebar.connections',
      label: 'Connections tab',
      category: 'Appearance',
      type: 'enum',
      default: 'on',
      options: onOff,
      description:
        "Show the Connections side tab. The sidebar tab list's context menu switches it too (for this directory).",
    },
    {
      key: 'sidebar.files',
      label: 'Explorer tab',
      category: 'Appearance',
      type: 'enum',
      default: 'on',
      options: onOff,
      description:
        "Show the Explorer side tab; it also needs a workspace directory. The sidebar tab list's context menu switches it too (for this directory).",
    },
    {
      key: 'sidebar.snippets',
      label: 'Snippets tab',
      category: 'Appearance',
      type: 'enum',
      default: 'on',
      options: onOff,
      description:
        "Show the Snippets side tab. The sidebar tab list's context menu switches it too (for this directory).",
    },
    {
      key: 'files.glob',
      label: 'File tree patterns',
      category: 'Files',
      type: 'string',
      default: '**/*.sql;**/*.env;**/*.env.*;**/*.json',
      description:
        "Semicolon-separated glob patterns of the files the workspace tree lists, sent with the file listing (at most 2000 entries are listed). The file tree's pattern bar writes it for this directory.",
    },
    {
      key: 'files.emptyDirs',
      label: 'Empty folders',
      category: 'Files',
      type: 'enum',
      default: 'hide',
      options: ['hide', 'show'],
      description:
        "Show folders that hold no matching files in the workspace tree. The file tree's pattern bar and its funnel menu write it for this directory.",
    },
    {
      key: 'files.autoSave',
      label: 'Auto save',
      category: 'Files',
      type: 'enum',
      default: 'on',
      options: onOff,
      description: 'Write changed file tabs to disk one second after typing pauses.',
    },
    {
      key: 'files.view',
      label: 'Files sidebar sections',
      category: 'Files',
      type: 'enum',
      default: 'both',
      options: ['both', 'scripts', 'files'],
      description: 'Which sections the Explorer side tab shows: the scripts of this directory, its files, or both.',
    },
    {
      key: 'discover.dirs',
      label: 'Discovery folders',
      category: 'Connections',
      type: 'string',
      default: 'config',
      description:
        "Comma-separated workspace subfolders that the server scans for connection definitions besides the workspace root (.env files, compose files, framework settings). Read by the server at each connection listing.",
    },
    {
      key: 'connection.display',
      label: 'Connection display',
      category: 'Connections',
      type: 'enum',
      default: 'name',
      options: ['name', 'url'],
      description: 'Which line leads a connection row and the status bar chip: the name, or the user@host:port/database form.',
    },
    {
      key: 'connection.default',
      label: 'Default connection',
      category: 'Connections',
      type: 'string',
      default: '',
      description:
        'Connection picked for the schema browser when this directory opens: the name of a saved connection or the id of a discovered one. Best set in the local settings of a directory.',
    },
    {
      key: 'connection.applicationName',
      label: 'Session application_name',
      category: 'Connections',
      type: 'string',
      default: 'quelt',
      description:
        'application_name the server sets on every database session; the placeholders {owner}, {file} and {dir} are replaced, and PostgreSQL keeps at most 63 bytes of it.',
    },
    {
      key: 'connection.maxSessions',
      label: 'Sessions per connection',
      category: 'Connections',
      type: 'number',
      default: 32,
      min: 1,
      max: 1000,
      integer: true,
      globalOnly: true,
      description:
        "Most database sessions (tabs and the schema browser) the server holds for one connection, a whole number from 1 to 1000. Whatever it says, a connection's sessions never take more than half of what its database server allows, nor its last free connections. Only the global settings file holds it.",
    },
    {
      key: 'connection.maxConnections',
      label: 'Database connections in all',
      category: 'Connections',
      type: 'number',
      default: 64,
      min: 5,
      max: 10000,
      integer: true,
      globalOnly: true,
      description:
        'Most database connections the server holds in all, a whole number from 5 to 10000: the sessions of every connection, and the short ones of catalogue reads, schema checks, exports and agent calls; sessions leave the last 4 to those. Only the global settings file holds it.',
    },
    {
      key: 'results.spoolMaxRows',
      label: 'Result row cap',
      category: 'Results',
      type: 'number',
      default: 1000000,
      min: 1,
      max: 100000000,
      integer: true,
      description:
        'Most rows kept of one result, a whole number from 1 to 100000000, sent with each query; rows past the cap are dropped and the result marked truncated.',
    },
    {
      key: 'results.spoolMaxBytes',
      label: 'Result size cap (bytes)',
      category: 'Results',
      type: 'number',
      default: 536870912,
      min: 1,
      max: 8589934592,
      integer: true,
      description:
        'Most bytes kept of one result, a whole number from 1 to 8589934592 (8 GiB), sent with each query. The server holds the first 32 MiB of a result in memory and spills the rest to a file.',
    },
    {
      key: 'results.spoolDir',
      label: 'Result spill folder',
      category: 'Results',
      type: 'string',
      default: '',
      globalOnly: true,
      description:
        "Folder where the server spills results that outgrow 32 MiB in memory; empty uses the system's temporary folder. Only the global settings file holds it, so a workspace cannot move your query results.",
    },
    {
      key: 'messages.columns',
      label: 'Message grid columns',
      category: 'Results',
      type: 'string',
      default: 'time,level,message,location',
      pattern: MESSAGE_COLUMNS_PATTERN,
      description:
        "Comma list of the Messages grid's columns, from time, level, code, message, detail, hint and location. The Messages grid's header menu writes it for this directory.",
    },
    {
      key: 'schema.autoRefresh',
      label: 'Schema auto refresh (minutes)',
      category: 'Schema',
      type: 'enum',
      default: 'off',
      options: ['off', '1', '2', '3', '5', '10', '15', '30', '60'],
      description:
        "Minutes between automatic checks of the schema snapshot of the schema browser's connection. The schema settings window sets it per connection for this directory.",
    },
    {
      key: 'session.saveDelay',
      label: 'Session save delay (ms)',
      category: 'Session',
      type: 'string',
      default: '600',
      pattern: '\\d*',
      description:
        'Milliseconds after a change before the open tabs and the layout are saved for this directory, from 100 to 60000. Empty turns saving off; a saved session still restores.',
    },
    {
      key: 'terminal.enabled',
      label: 'Terminal',
      category: 'Terminal',
      type: 'enum',
      default: 'on',
      options: onOff,
      localOffOnly: true,
      description:
        'The integrated terminal and its server routes. Read by the server. The settings of this directory can turn it off but never on, so a workspace cannot open a shell you turned off.',
    },
    {
      key: 'terminal.shell',
      label: 'Terminal shell',
      category: 'Terminal',
      type: 'string',
      default: '',
      globalOnly: true,
      description:
        'Path of the shell the integrated terminal starts; empty takes it from SHELL, else a common shell. Only the global settings file holds it, so a workspace cannot choose the program that runs.',
    },
    {
      key: 'terminal.maxTerminals',
      label: 'Terminals',
      category: 'Terminal',
      type: 'number',
      default: 20,
      min: 1,
      max: 200,
      integer: true,
      globalOnly: true,
      description:
        'Most terminals the server keeps open at once, exited ones included, a whole number from 1 to 200. Only the global settings file holds it.',
    },
    {
      key: 'terminal.keybinding',
      label: 'Terminal keybinding',
      category: 'Terminal',
      type: 'keybinding',
      default: 'Ctrl+`',
      description: 'Shortcut that opens and closes the terminal panel; it also works inside the terminal.',
    },
    {
      key: 'keyboard.cycleFocus',
      label: 'Cycle focus',
      category: 'Keyboard',
      type: 'keybinding',
      default: 'F6',
      description: 'Move the focus to the next area: sidebar, editor, results, panel. Also leaves the terminal.',
    },
    {
      key: 'keyboard.cycleFocusBack',
      label: 'Cycle focus backward',
      category: 'Keyboard',
      type: 'keybinding',
      default: 'Shift+F6',
      description: 'Move the focus to the previous area.',
    },
    {
      key: 'keyboard.focusSidebar',
      label: 'Focus sidebar',
      category: 'Keyboard',
      type: 'keybinding',
      default: `${primary}+0`,
      description: 'Expand the sidebar and move the focus into it.',
    },
    {
      key: 'keyboard.focusEditor',
      label: 'Focus editor',
      category: 'Keyboard',
      type: 'keybinding',
      default: `${primary}+1`,
      description: 'Move the focus to the editor. In a browser this shortcut may belong to the browser itself.',
    },
    {
      key: 'keyboard.togglePanel',
      label: 'Toggle bottom panel',
      category: 'Keyboard',
      type: 'keybinding',
      default: `${primary}+J`,
      description: 'Open or close the bottom panel on its last tab; it also works inside the terminal.',
    },
    {
      key: 'keyboard.cycleSideTab',
      label: 'Cycle side panels',
      category: 'Keyboard',
      type: 'keybinding',
      default: 'F8',
      description: 'Step through the visible side panels. Inside the editor F8 stays the editor’s next-problem key.',
    },
    {
      key: 'keyboard.tabConnections',
      label: 'Open Connections',
      category: 'Keyboard',
      type: 'keybinding',
      default: alt('F2', 'C'),
      description: 'Open the Connections side panel and focus it. In the results grid F2 stays the edit key.',
    },
    {
      key: 'keyboard.tabSchema',
      label: 'Open Schema',
      category: 'Keyboard',
      type: 'keybinding',
      default: alt('F3', 'S'),
      description: 'Open the Schema side panel and focus it. Inside the editor F3 stays the find-next key.',
    },
    {
      key: 'keyboard.tabFiles',
      label: 'Open Explorer',
      category: 'Keyboard',
      type: 'keybinding',
      default: alt('F4', 'E'),
      description: 'Open the Explorer side panel and focus it.',
    },
    {
      key: 'keyboard.tabSnippets',
      label: 'Open Snippets',
      category: 'Keyboard',
      type: 'keybinding',
      default: 'F7',
      description: 'Open the Snippets side panel and focus it.',
    },
    {
      key: 'keyboard.treePreview',
      label: 'Tree navigation preview',
      category: 'Keyboard',
      type: 'enum',
      default: 'follow',
      options: ['follow', 'enter'],
      description: 'Whether arrow keys in the file and schema trees open the file at once (follow) or wait for Enter.',
    },
  ];
}

export const settingsRegistry: SettingEntry[] = buildRegistry(detectMac());

/** Categories in the order they first occur in the registry. */
export function categoriesOf(registry: SettingEntry[]): string[] {
  const out: string[] = [];
  for (const e of registry) if (!out.includes(e.category)) out.push(e.category);
  return out;
}

export const settingCategories = categoriesOf(settingsRegistry);

const byKey = new Map(settingsRegistry.map((e) => [e.key, e]));

export function findSetting(key: string, registry: SettingEntry[] = settingsRegistry): SettingEntry | undefined {
  if (registry === settingsRegistry) return byKey.get(key);
  return registry.find((e) => e.key === key);
}

const patternCache = new Map<string, RegExp>();
function anchored(pattern: string): RegExp {
  let re = patternCache.get(pattern);
  if (!re) {
    re = new RegExp(`^(?:${pattern})$`);
    patternCache.set(pattern, re);
  }
  return re;
}

/** Null when the value is allowed for the entry, else the reason. */
export function validateSetting(entry: SettingEntry, value: unknown): string | null {
  switch (entry.type) {
    case 'enum':
      if (typeof value === 'string' && (entry.options ?? []).includes(value)) return null;
      return `must be one of: ${(entry.options ?? []).join(', ')}`;
    case 'number': {
      if (typeof value !== 'number' || !Number.isFinite(value)) return 'must be a number';
      const ranged = entry.min !== undefined && entry.max !== undefined;
      const what = `${entry.integer ? 'a whole number' : 'a number'}${ranged ? ` from ${entry.min} to ${entry.max}` : ''}`;
      if (entry.integer && !Number.isInteger(value)) return `must be ${what}`;
      if ((entry.min !== undefined && value < entry.min) || (entry.max !== undefined && value > entry.max))
        return `must be ${what}`;
      return null;
    }
    case 'string':
      if (typeof value !== 'string') return 'must be a string';
      if (entry.pattern && !anchored(entry.pattern).test(value)) return `must match ${entry.pattern}`;
      return null;
    case 'keybinding':
      return typeof value === 'string' ? null : 'must be a string';
  }
}

const has = (o: Record<string, unknown> | undefined, k: string) =>
  !!o && Object.prototype.hasOwnProperty.call(o, k);

/**
 * The value in effect: the local one when present and valid, else the global
 * one under the same rule, else the default. A global-only key never takes
 * the local value, so a workspace's file cannot override it; a local-off-only
 * key takes it only when it is "off".
 */
export function resolveSetting(
  entry: SettingEntry,
  global: Record<string, unknown> | undefined,
  local: Record<string, unknown> | undefined,
): unknown {
  if (
    !entry.globalOnly &&
    has(local, entry.key) &&
    validateSetting(entry, local![entry.key]) === null &&
    (!entry.localOffOnly || local![entry.key] === 'off')
  )
    return local![entry.key];
  if (has(global, entry.key) && validateSetting(entry, global![entry.key]) === null) return global![entry.key];
  return entry.default;
}

export interface SettingsIssue {
  title: string;
  detail: string;
}

export const PARSE_ISSUE_TITLE = 'settings.json could not be parsed; the last good settings stay in effect';
export const VALUE_ISSUE_TITLE = 'Some values in settings.json are not allowed and were ignored; their defaults apply';

/**
 * What is wrong with a settings reply, or null. Unknown keys and values that
 * fail validation are listed per scope; the store's record keys are at home
 * in the global file, and a global-only key in the local file is ignored
 * (the local theme is removed at start, so it is not reported).
 */
export function settingsIssue(
  reply: { global?: Record<string, unknown>; local?: Record<string, unknown>; error?: string },
  registry: SettingEntry[] = settingsRegistry,
): SettingsIssue | null {
  if (reply.error) return { title: PARSE_ISSUE_TITLE, detail: reply.error };
  const lines: string[] = [];
  for (const scope of ['global', 'local'] as const) {
    const values = reply[scope] ?? {};
    for (const [key, value] of Object.entries(values)) {
      const entry = findSetting(key, registry);
      if (!entry) {
        if (scope === 'global' && STORE_RECORD_KEYS.has(key)) continue;
        lines.push(`${key} (${scope}): not a known setting`);
        continue;
      }
      if (scope === 'local' && entry.globalOnly) {
        if (key !== 'theme') lines.push(`${key} (local): only the global settings file may hold it`);
        continue;
      }
      const msg = validateSetting(entry, value);
      if (msg) lines.push(`${key} (${scope}): ${msg}`);
    }
  }
  if (lines.length === 0) return null;
  return { title: VALUE_ISSUE_TITLE, detail: lines.join('\n') };
}
