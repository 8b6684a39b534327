import { describe, expect, test } from 'vitest';
import { completionWords, pgsqlGrammar, pgsqlLanguageId, pgsqlWordLists } from './pgsql';
import { BUILTIN_FUNCTIONS, KEYWORDS, OPERATOR_WORDS, SCOPE_KEYWORDS, TYPE_KEYWORDS } from './words';
import { tokenizeText, tokensOf, type TokenPair } from '../../testing/monarch';

const tokens = (line: string, major?: number) => tokensOf(pgsqlLanguageId(major), pgsqlGrammar(major), line);
const tokenOf = (line: string, word: string, major?: number) => tokens(line, major).find(([t]) => t === word)?.[1];
const lines = (text: string, major?: number) => tokenizeText(pgsqlLanguageId(major), pgsqlGrammar(major), text);

describe('language id per server major', () => {
  test.each([
    [undefined, 'pgsql'],
    [0, 'pgsql'],
    [9, 'pgsql13'],
    [12, 'pgsql13'],
    [13, 'pgsql13'],
    [16, 'pgsql16'],
    [18, 'pgsql18'],
    [19, 'pgsql'],
  ])('%s -> %s', (major, id) => expect(pgsqlLanguageId(major)).toBe(id));
});

describe('word lists', () => {
  test('the base lists are complete and free of repeats', () => {
    expect([KEYWORDS.length, OPERATOR_WORDS.length, BUILTIN_FUNCTIONS.length, TYPE_KEYWORDS.length, SCOPE_KEYWORDS.length]).toEqual([229, 20, 623, 39, 8]);
    for (const list of [KEYWORDS, OPERATOR_WORDS, BUILTIN_FUNCTIONS, TYPE_KEYWORDS, SCOPE_KEYWORDS]) expect(new Set(list).size).toBe(list.length);
  });

  test('12 gets no additions, 15 gets MERGE but not JSON_TABLE, none and 19 get everything', () => {
    const v12 = pgsqlWordLists(12);
    expect(v12.keywords).toEqual([...KEYWORDS]);
    expect(v12.builtinFunctions).toEqual([...BUILTIN_FUNCTIONS]);
    const v15 = pgsqlWordLists(15);
    expect(v15.keywords).toEqual(expect.arrayContaining(['ATOMIC', 'MATCHED', 'MERGE']));
    expect(v15.keywords).not.toContain('VIRTUAL');
    expect(v15.builtinFunctions).not.toContain('JSON_TABLE');
    expect(pgsqlWordLists(17).builtinFunctions).toContain('JSON_TABLE');
    for (const all of [pgsqlWordLists(), pgsqlWordLists(19)]) {
      expect(all.keywords.slice(-4)).toEqual(['ATOMIC', 'MATCHED', 'MERGE', 'VIRTUAL']);
      expect(all.builtinFunctions.at(-1)).toBe('UUIDV7');
    }
  });

  test('completion words are lower case, first occurrence kept, in list order', () => {
    const w = completionWords(pgsqlWordLists(16));
    expect(w.keywords.slice(0, 3)).toEqual(['all', 'analyse', 'analyze']);
    // JSON_OBJECT is in the base list and again in the additions of 16.
    expect(w.functions.filter((f) => f === 'json_object')).toHaveLength(1);
    expect(w.functions.indexOf('json_object')).toBe(BUILTIN_FUNCTIONS.indexOf('JSON_OBJECT'));
    expect(w.functions.at(-1)).toBe('json_objectagg');
  });
});

describe('word classification', () => {
  test.each([
    ['END', 'keyword.scope.sql'],
    ['CASE', 'keyword.scope.sql'],
    ['begin', 'keyword.scope.sql'],
    ['AND', 'operator.keyword.sql'],
    ['EXISTS', 'operator.keyword.sql'],
    ['TEXT', 'type.sql'],
    ['ARRAY', 'type.sql'],
    ['LEFT', 'predefined.sql'],
    ['REPLACE', 'predefined.sql'],
    ['USER', 'predefined.sql'],
    ['coalesce', 'predefined.sql'],
    ['SELECT', 'keyword.sql'],
    ['select', 'keyword.sql'],
    ['customers', 'identifier.sql'],
  ])('%s is %s', (word, token) => expect(tokenOf(`${word} `, word)).toBe(token));

  test('DOUBLE PRECISION with any blanks is one type, REFERENCES a type', () => {
    expect(tokens('x double   precision references t')).toEqual([
      ['x', 'identifier.sql'],
      ['double   precision', 'type.sql'],
      ['references', 'type.sql'],
      ['t', 'identifier.sql'],
    ]);
  });

  test('numbers, parameters, delimiters and operator symbols', () => {
    expect(tokens('0xFF 1.5e-3 .5 $1 ; :: <= (a[1])')).toEqual([
      ['0xFF', 'number.hex.sql'],
      ['1.5e-3', 'number.sql'],
      ['.5', 'number.sql'],
      ['$1', 'variable.sql'],
      [';', 'delimiter.sql'],
      ['::', 'delimiter.sql'],
      ['<=', 'operator.symbol.sql'],
      ['(', 'delimiter.paren.sql'],
      ['a', 'identifier.sql'],
      ['[', 'delimiter.square.sql'],
      ['1', 'number.sql'],
      [']', 'delimiter.square.sql'],
      [')', 'delimiter.paren.sql'],
    ]);
  });
});

describe('version differences', () => {
  test.each([
    ['MERGE', 13, 'identifier.sql'],
    ['MERGE', 15, 'keyword.sql'],
    ['ATOMIC', 13, 'identifier.sql'],
    ['ATOMIC', 14, 'keyword.sql'],
    ['JSON_TABLE', 16, 'identifier.sql'],
    ['JSON_TABLE', 17, 'predefined.sql'],
    ['UUIDV7', 17, 'identifier.sql'],
    ['UUIDV7', undefined, 'predefined.sql'],
    ['VIRTUAL', 19, 'keyword.sql'],
  ])('%s under %s is %s', (word, major, token) => expect(tokenOf(`${word} `, word, major)).toBe(token));
});

describe('literals and quoted names', () => {
  const joined = (ts: TokenPair[]) => ts.map(([t]) => t).join('');
  const isString = ([, t]: TokenPair) => t.startsWith('string');

  test.each([["E'a\\'b'"], ["e'x\\\\'"], ["'it''s'"], ["E'it''s\\n'"], ["'a\\'"]])('%s is one string', (lit) => {
    const ts = tokens(`${lit} x`);
    const str = ts.slice(0, -1);
    expect(str.every(isString)).toBe(true);
    expect(joined(str)).toBe(lit);
    expect(ts.at(-1)).toEqual(['x', 'identifier.sql']);
  });

  test('a backslash does not escape in a plain string', () => {
    // 'a\' ends at the second quote, so b is outside.
    expect(tokens("'a\\' b").at(-1)).toEqual(['b', 'identifier.sql']);
  });

  test('a quoted identifier with doubled quotes is one token', () => {
    expect(tokens('"My ""Table""".id')).toEqual([
      ['"My ""Table"""', 'identifier.quote.sql'],
      ['.', 'delimiter.sql'],
      ['id', 'identifier.sql'],
    ]);
  });

  test('a string runs over lines', () => {
    const r = lines("select 'one\ntwo' from t");
    expect(r.lines[1].map(([t, k]) => [t, k])).toEqual([
      ['two', 'string.escape.sql'],
      ["'", 'string.sql'],
      [' ', 'white.sql'],
      ['from', 'keyword.sql'],
      [' ', 'white.sql'],
      ['t', 'identifier.sql'],
    ]);
  });
});

describe('comments', () => {
  test('line comments, and block comments that nest as in PostgreSQL', () => {
    const r = lines('select 1 -- done\n/* outer /* inner */ still comment */ select');
    expect(r.lines[0].at(-1)).toEqual(['-- done', 'comment.sql']);
    const second = r.lines[1].filter(([t]) => t.trim() !== '');
    expect(second.at(-1)).toEqual(['select', 'keyword.sql']);
    expect(second.slice(0, -1).every(([, k]) => k.startsWith('comment'))).toBe(true);
    expect(r.endState).toBe('root');
  });

  test('an open block comment carries over to the next line', () => {
    const r = lines('/* a /* b */\nselect */ x');
    expect(r.lines[1].filter(([t]) => t.trim() !== '')).toEqual([
      ['select ', 'comment.sql'],
      ['*/', 'comment.quote.sql'],
      ['x', 'identifier.sql'],
    ]);
  });
});

describe('dollar quotes', () => {
  const fn = [
    'CREATE FUNCTION add(a int) RETURNS int AS $fn$',
    'BEGIN',
    "  RETURN a + 1; -- $x$ inside a comment",
    '  PERFORM $x$ select not sql $x$;',
    'END;',
    '$fn$ LANGUAGE plpgsql;',
    'select 1',
  ].join('\n');

  test('a function body between dollar quotes is SQL, a nested dollar quote a string', () => {
    const r = lines(fn);
    const at = (line: number, text: string) => r.lines[line].find(([t]) => t === text)?.[1];
    expect(r.lines[0].at(-1)).toEqual(['$fn$', 'string.sql']);
    expect(at(1, 'BEGIN')).toBe('keyword.scope.sql');
    expect(at(2, 'RETURN')).toBe('keyword.sql');
    expect(at(2, '-- $x$ inside a comment')).toBe('comment.sql');
    expect(r.lines[3].find(([t]) => t.includes('select not sql'))).toEqual(['$x$ select not sql $x$', 'string.sql']);
    expect(at(4, 'END')).toBe('keyword.scope.sql');
    expect(at(5, '$fn$')).toBe('string.sql');
    expect(at(5, 'LANGUAGE')).toBe('keyword.sql');
    expect(at(6, 'select')).toBe('keyword.sql');
    expect(r.endState).toBe('root');
  });

  test('DO $$ ... $$ is SQL, and LANGUAGE with its name after DO', () => {
    const ts = tokens("DO LANGUAGE plpgsql $$ BEGIN RAISE NOTICE 'hi'; END $$; select");
    expect(ts.find(([t]) => t === 'plpgsql')?.[1]).toBe('predefined.sql');
    expect(ts.find(([t]) => t === 'RAISE')?.[1]).toBe('keyword.sql');
    expect(ts.find(([t]) => t === 'END')?.[1]).toBe('keyword.scope.sql');
    expect(ts.at(-1)).toEqual(['select', 'keyword.sql']);
  });

  test('a tag closes only itself, in any case', () => {
    const ts = tokens('select $a$ x $b$ y $A$ z');
    expect(ts[1]).toEqual(['$a$ x $b$ y $A$', 'string.sql']);
    expect(ts.at(-1)).toEqual(['z', 'identifier.sql']);
  });

  test('a word running into the closing tag stops before it', () => {
    const ts = tokens('AS $f$ SELECT 1 END$f$ x');
    expect(ts.find(([t]) => t === 'END')?.[1]).toBe('keyword.scope.sql');
    expect(ts.at(-1)).toEqual(['x', 'identifier.sql']);
  });

  test('AS before anything but a dollar quote changes nothing', () => {
    expect(tokens('select a AS b, c as "d" from t')).toEqual([
      ['select', 'keyword.sql'],
      ['a', 'identifier.sql'],
      ['AS', 'keyword.sql'],
      ['b', 'identifier.sql'],
      [',', 'delimiter.sql'],
      ['c', 'identifier.sql'],
      ['as', 'keyword.sql'],
      ['"d"', 'identifier.quote.sql'],
      ['from', 'keyword.sql'],
      ['t', 'identifier.sql'],
    ]);
    expect(tokenOf('select x asc', 'asc')).toBe('keyword.sql');
  });

  test('an unclosed dollar quote carries over to the next lines', () => {
    const r = lines('select $$ open\nstill open\n$$ select');
    expect(r.lines[1]).toEqual([['still open', 'string.sql']]);
    expect(r.lines[2].at(-1)).toEqual(['select', 'keyword.sql']);
  });
});
