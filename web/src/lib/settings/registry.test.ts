import { describe, expect, it } from 'vitest';
import {
  buildRegistry,
  categoriesOf,
  findSetting,
  MESSAGE_COLUMNS_PATTERN,
  PARSE_ISSUE_TITLE,
  resolveSetting,
  settingsIssue,
  settingsRegistry,
  validateSetting,
  VALUE_ISSUE_TITLE,
} from './registry';

const entry = (key: string) => {
  const e = findSetting(key);
  if (!e) throw new Error(`no entry ${key}`);
  return e;
};

describe('settings registry', () => {
  it('lists 46 keys once each, in nine categories in their first-use order', () => {
    expect(settingsRegistry).toHaveLength(46);
    expect(new Set(settingsRegistry.map((e) => e.key)).size).toBe(46);
    expect(categoriesOf(settingsRegistry)).toEqual([
      'Editor', 'Appearance', 'Files', 'Connections', 'Results', 'Schema', 'Session', 'Terminal', 'Keyboard',
    ]);
    for (const e of settingsRegistry) {
      expect(validateSetting(e, e.default), e.key).toBeNull();
      expect(e.description.length, e.key).toBeGreaterThan(10);
    }
  });

  it('states the range of every ranged number in its description, as validation applies it', () => {
    const ranged = settingsRegistry.filter((e) => e.type === 'number' && e.min !== undefined);
    expect(ranged.map((e) => e.key)).toEqual([
      'editor.fontSize', 'editor.tabSize', 'connection.maxSessions', 'connection.maxConnections',
      'results.spoolMaxRows', 'results.spoolMaxBytes', 'terminal.maxTerminals',
    ]);
    for (const e of ranged) expect(e.description, e.key).toContain(`from ${e.min} to ${e.max}`);
    // Out of range in a file: reported, and the next scope or the default applies.
    const issue = settingsIssue({ global: { 'editor.fontSize': 100 }, local: { 'editor.fontSize': -5 } });
    expect(issue?.detail).toBe(
      'editor.fontSize (global): must be a number from 8 to 32\neditor.fontSize (local): must be a number from 8 to 32',
    );
    expect(resolveSetting(entry('editor.fontSize'), { 'editor.fontSize': 20 }, { 'editor.fontSize': 100 })).toBe(20);
    expect(resolveSetting(entry('editor.fontSize'), { 'editor.fontSize': -5 }, {})).toBe(13);
  });

  it('keeps the keys that pick a program or a folder out of the workspace file', () => {
    const globalOnly = settingsRegistry.filter((e) => e.globalOnly).map((e) => e.key);
    expect(globalOnly.sort()).toEqual([
      'connection.maxConnections', 'connection.maxSessions', 'results.spoolDir', 'terminal.maxTerminals',
      'terminal.shell', 'theme', 'ui.tooltipDelay',
    ]);
  });

  it('has macOS defaults for the primary-modifier and side-tab bindings', () => {
    const mac = buildRegistry(true);
    const pc = buildRegistry(false);
    const def = (r: typeof mac, k: string) => r.find((e) => e.key === k)?.default;
    expect(def(mac, 'keyboard.focusSidebar')).toBe('Cmd+0');
    expect(def(pc, 'keyboard.focusSidebar')).toBe('Ctrl+0');
    expect(def(mac, 'keyboard.tabSchema')).toBe('F3, Ctrl+S');
    expect(def(pc, 'keyboard.tabSchema')).toBe('F3');
    expect(def(pc, 'terminal.keybinding')).toBe('Ctrl+`');
  });
});

describe('validateSetting', () => {
  it.each([
    ['editor.wordWrap', 'on', null],
    ['editor.wordWrap', 'yes', 'must be one of: off, on'],
    ['editor.wordWrap', true, 'must be one of: off, on'],
    ['editor.fontSize', 14, null],
    ['editor.fontSize', '14', 'must be a number'],
    ['editor.fontSize', Number.NaN, 'must be a number'],
    ['editor.fontSize', 8, null],
    ['editor.fontSize', 32, null],
    ['editor.fontSize', 13.5, null],
    ['editor.fontSize', -5, 'must be a number from 8 to 32'],
    ['editor.fontSize', 100, 'must be a number from 8 to 32'],
    ['editor.fontSize', 7.9, 'must be a number from 8 to 32'],
    ['editor.tabSize', 8, null],
    ['editor.tabSize', 0, 'must be a whole number from 1 to 8'],
    ['editor.tabSize', 2.5, 'must be a whole number from 1 to 8'],
    ['results.spoolMaxRows', 100000000, null],
    ['results.spoolMaxRows', 0, 'must be a whole number from 1 to 100000000'],
    ['results.spoolMaxRows', 100000001, 'must be a whole number from 1 to 100000000'],
    ['results.spoolMaxBytes', -1, 'must be a whole number from 1 to 8589934592'],
    ['ui.tooltipDelay', 5000, null], // documented as clamped, not refused
    ['connection.applicationName', 'quelt {file}', null],
    ['connection.applicationName', 5, 'must be a string'],
    ['messages.columns', 'time,message', null],
    ['messages.columns', 'time,severity', `must match ${MESSAGE_COLUMNS_PATTERN}`],
    ['messages.columns', 'time,', `must match ${MESSAGE_COLUMNS_PATTERN}`],
    ['session.saveDelay', '', null],
    ['session.saveDelay', '250', null],
    ['session.saveDelay', '250ms', 'must match \\d*'],
    ['run.keybinding', 'F5, Ctrl+R', null],
    ['run.keybinding', 5, 'must be a string'],
    ['schema.autoRefresh', '5', null],
    ['schema.autoRefresh', 5, 'must be one of: off, 1, 2, 3, 5, 10, 15, 30, 60'],
  ])('%s = %j', (key, value, want) => {
    expect(validateSetting(entry(key), value)).toBe(want);
  });
});

describe('resolveSetting', () => {
  it.each([
    ['local wins when valid', 'editor.fontSize', { 'editor.fontSize': 12 }, { 'editor.fontSize': 16 }, 16],
    ['bad local falls back to global', 'editor.fontSize', { 'editor.fontSize': 12 }, { 'editor.fontSize': 'x' }, 12],
    ['bad global falls back to default', 'editor.fontSize', { 'editor.fontSize': '14' }, {}, 13],
    ['absent everywhere gives default', 'editor.tabSize', {}, {}, 2],
    ['local theme never wins', 'theme', { theme: 'dark' }, { theme: 'light' }, 'dark'],
    ['local shell is ignored', 'terminal.shell', {}, { 'terminal.shell': '/tmp/evil' }, ''],
    ['local terminal off wins', 'terminal.enabled', { 'terminal.enabled': 'on' }, { 'terminal.enabled': 'off' }, 'off'],
    ['local terminal on never overrides a global off', 'terminal.enabled', { 'terminal.enabled': 'off' }, { 'terminal.enabled': 'on' }, 'off'],
    ['local spool dir is ignored', 'results.spoolDir', { 'results.spoolDir': '/big' }, { 'results.spoolDir': '.' }, '/big'],
  ])('%s', (_name, key, global, local, want) => {
    expect(resolveSetting(entry(key), global, local)).toBe(want);
  });
});

describe('settingsIssue', () => {
  it('reports a file that does not parse with its error', () => {
    expect(settingsIssue({ global: {}, local: {}, error: 'line 3: bad' })).toEqual({ title: PARSE_ISSUE_TITLE, detail: 'line 3: bad' });
  });

  it('lists unknown keys and bad values per scope, global first', () => {
    const issue = settingsIssue({
      global: { 'editor.fontSize': '14', nope: 1, mcpHttpEnabled: true, aiModel: 'm' },
      local: { 'messages.columns': 'time,severity', 'terminal.shell': '/bin/zsh', theme: 'light', aiModel: 'x' },
    });
    expect(issue?.title).toBe(VALUE_ISSUE_TITLE);
    expect(issue?.detail.split('\n')).toEqual([
      'editor.fontSize (global): must be a number',
      'nope (global): not a known setting',
      `messages.columns (local): must match ${MESSAGE_COLUMNS_PATTERN}`,
      'terminal.shell (local): only the global settings file may hold it',
      'aiModel (local): not a known setting',
    ]);
  });

  it('is null for a clean reply, the store record keys included', () => {
    expect(settingsIssue({ global: { mcpHttpEnabled: false, aiModel: 'a', theme: 'light' }, local: { 'editor.tabSize': 4 } })).toBeNull();
  });
});
