import { describe, expect, test } from 'vitest';
import { JSON_LANGUAGE_ID, jsoncGrammar } from './jsonc';
import { DOTENV_LANGUAGE_ID, dotenvGrammar } from './dotenv';
import { tokenizeText, tokensOf } from '../../testing/monarch';
import { fileLanguage, serverMajorFromVersion } from '../select';

describe('quelt-json', () => {
  test('member names are keys, values strings; comments and trailing commas are plain tokens', () => {
    const text = ['{', '  // the theme', '  "theme": "dark", /* inline */', '  "editor.fontSize": -13.5e1,', '  "x": [true, null,],', '}'].join('\n');
    const r = tokenizeText(JSON_LANGUAGE_ID, jsoncGrammar, text);
    const nonBlank = r.lines.map((l) => l.filter(([t]) => t.trim() !== ''));
    expect(nonBlank[1]).toEqual([['// the theme', 'comment']]);
    expect(nonBlank[2]).toEqual([
      ['"theme"', 'key'],
      [':', 'delimiter'],
      ['"dark"', 'string'],
      [',', 'delimiter'],
      ['/* inline */', 'comment'],
    ]);
    expect(nonBlank[3]).toEqual([
      ['"editor.fontSize"', 'key'],
      [':', 'delimiter'],
      ['-13.5e1', 'number'],
      [',', 'delimiter'],
    ]);
    expect(nonBlank[4]).toEqual([
      ['"x"', 'key'],
      [':', 'delimiter'],
      ['[', 'delimiter'],
      ['true', 'keyword'],
      [',', 'delimiter'],
      ['null', 'keyword'],
      [',],', 'delimiter'],
    ]);
    expect(r.endState).toBe('root');
  });

  test('an escaped quote stays inside the string, and a key may wait for its colon', () => {
    expect(tokensOf(JSON_LANGUAGE_ID, jsoncGrammar, '"a\\"b"  : "c\\\\"')).toEqual([
      ['"a\\"b"', 'key'],
      [':', 'delimiter'],
      ['"c\\\\"', 'string'],
    ]);
  });

  test('a block comment runs over lines', () => {
    const r = tokenizeText(JSON_LANGUAGE_ID, jsoncGrammar, '/* a\n * b */ 1');
    expect(r.lines[1].filter(([t]) => t.trim() !== '')).toEqual([
      [' * b */', 'comment'],
      ['1', 'number'],
    ]);
  });
});

describe('quelt-dotenv', () => {
  test.each([
    ['export DATABASE_URL=postgres://h/db', [['export', 'keyword'], ['DATABASE_URL', 'key'], ['=', 'delimiter'], ['postgres://h/db', 'string']]],
    ['PGPORT = 5432', [['PGPORT', 'key'], ['=', 'delimiter'], ['5432', 'string']]],
    ['A.B="x \\" y"', [['A.B', 'key'], ['=', 'delimiter'], ['"x \\" y"', 'string']]],
    ["Q='single'", [['Q', 'key'], ['=', 'delimiter'], ["'single'", 'string']]],
    ['URL=a=b c', [['URL', 'key'], ['=', 'delimiter'], ['a=b c', 'string']]],
    ['   # a comment = not a key', [['# a comment = not a key', 'comment']]],
  ])('%s', (line, want) => {
    expect(tokensOf(DOTENV_LANGUAGE_ID, dotenvGrammar, line).map(([t, k]) => [t.trim(), k])).toEqual(want);
  });
});

describe('which language a tab gets', () => {
  test.each([
    ['settings.json', 'json'],
    ['/home/u/.config/quelt/Settings.JSON', 'json'],
    ['.env', 'dotenv'],
    ['app/.env.local', 'dotenv'],
    ['x.env', undefined],
    ['.envrc', undefined],
    ['report.sql', undefined],
    [undefined, undefined],
  ])('%s -> %s', (path, lang) => expect(fileLanguage(path)).toBe(lang));

  test.each([
    ['PostgreSQL 15.8 on x86_64-pc-linux-gnu', 15],
    ['PostgreSQL 9.6.24', 9],
    ['PostgreSQL 18beta1', 18],
    ['', undefined],
    [undefined, undefined],
  ])('%s -> major %s', (v, major) => expect(serverMajorFromVersion(v)).toBe(major));
});
