import { describe, expect, it } from 'vitest';
import { parseJsonc, parseSettingsText, stripJsonc } from './jsonc';
import { settingsRegistry } from './registry';
import { buildSettingsTemplate, decideSettingsTemplate, TEMPLATE_TITLE } from './template';

const read = (text: string) => {
  const r = parseSettingsText(text);
  if (!r.ok) throw new Error(r.error);
  return r.values;
};

describe('JSONC reader', () => {
  it.each([
    ['{"a": 1, // note\n "b": [1, 2,], /* x */ }', { a: 1, b: [1, 2] }],
    ['{"url": "http://x//y", "c": "/* no */"}', { url: 'http://x//y', c: '/* no */' }],
    ['{"q": "a\\"//b",}', { q: 'a"//b' }],
    ['// only a comment\n', {}],
    ['', {}],
  ])('%j', (text, want) => {
    expect(read(text)).toEqual(want);
  });

  it('keeps the length and the line feeds', () => {
    const t = '{ // a\n "x": 1, /* b\n c */ }';
    const s = stripJsonc(t);
    expect(s).toHaveLength(t.length);
    expect(s.split('\n')).toHaveLength(3);
  });

  it('fails on broken JSON and on a non-object', () => {
    expect(parseJsonc('{"a": }').ok).toBe(false);
    expect(parseSettingsText('[1]').ok).toBe(false);
  });
});

describe('settings template', () => {
  it('reads back as exactly the values it was built from', () => {
    const values = {
      'editor.fontSize': 15,
      theme: 'light',
      'files.glob': '**/*.sql',
      mcpHttpEnabled: true,
      aiModel: 'claude-x',
      'someone.else': { nested: [1, '//not a comment'] },
    };
    const text = buildSettingsTemplate(values);
    expect(text.startsWith(`// ${TEMPLATE_TITLE}\n`)).toBe(true);
    expect(text.endsWith('}\n')).toBe(true);
    expect(read(text)).toEqual(values);
  });

  it('comments out every default it does not set, with its documentation', () => {
    const text = buildSettingsTemplate({});
    expect(read(text)).toEqual({});
    const lines = text.split('\n');
    const i = lines.indexOf('  // Editor word wrap');
    expect(lines.slice(i, i + 5)).toEqual([
      '  // Editor word wrap',
      `  // ${settingsRegistry.find((e) => e.key === 'editor.wordWrap')!.description}`,
      '  // Options: off, on',
      '  // Default: "off"',
      '  // "editor.wordWrap": "off",',
    ]);
    expect(lines.filter((l) => l.startsWith('  // === '))).toHaveLength(9);
    expect(lines[lines.indexOf('  // === Appearance ===') - 1]).toBe('');
  });

  it('keeps a value that is not allowed as the user wrote it, uncommented', () => {
    const text = buildSettingsTemplate({ 'editor.fontSize': '14', 'messages.columns': 'time,severity' });
    expect(text).toContain('\n  "editor.fontSize": "14",\n');
    expect(text).toContain('Not allowed (must be a number)');
    expect(read(text)).toEqual({ 'editor.fontSize': '14', 'messages.columns': 'time,severity' });
  });
});

describe('when the template may be written', () => {
  it.each([
    ['a documented file', `// ${TEMPLATE_TITLE}\n{}`, false, 'documented'],
    ['the last reply carried an error', '{"theme": "light"}', true, 'settings-error'],
    ['a file that does not parse', '{"theme": "light",, "x"', false, 'unparsable'],
    ['a file that is not an object', '["theme"]', false, 'unparsable'],
  ])('not for %s', (_n, text, err, reason) => {
    expect(decideSettingsTemplate(text, err)).toEqual({ write: false, reason });
  });

  it('builds from the file’s own members, unknown keys included', () => {
    const d = decideSettingsTemplate('{\n  "aiModel": "m",\n  "theme": "light", // mine\n}\n', false);
    expect(d.write).toBe(true);
    if (d.write) expect(read(d.text)).toEqual({ aiModel: 'm', theme: 'light' });
  });

  it('writes the template over the empty file of a fresh start', () => {
    const d = decideSettingsTemplate('{}\n', false);
    expect(d.write && read(d.text)).toEqual({});
  });
});
