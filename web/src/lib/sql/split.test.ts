import { describe, expect, it } from 'vitest';
import { lexSql, splitSql } from './split';

describe('splitSql', () => {
  const cases: [string, string[]][] = [
    ['', []],
    ['  ;; ; ', []],
    ['select 1;select 2;', ['select 1', 'select 2']],
    ["select ';';select 2", ["select ';'", 'select 2']],
    ["select 'it''s; fine'; x", ["select 'it''s; fine'", 'x']],
    ["insert into t values (E'it\\'s;fine'); y", ["insert into t values (E'it\\'s;fine')", 'y']],
    ["select e'\\\\'; y", ["select e'\\\\'", 'y']],
    ["select E'a''\\';b'; y", ["select E'a''\\';b'", 'y']],
    // A backslash in a standard string is a plain character.
    ["select 'a\\'; y", ["select 'a\\'", 'y']],
    // Only an E that starts a token opens an escape string.
    ["select type'x\\'; y", ["select type'x\\'", 'y']],
    ["select name'x\\'; y", ["select name'x\\'", 'y']],
    ["select 1e'x\\'; y", ["select 1e'x\\'", 'y']],
    ["select U&'d\\'; y", ["select U&'d\\'", 'y']],
    ['select "a;b""c" from t; y', ['select "a;b""c" from t', 'y']],
    ['do $$ begin perform 1; end $$; y', ['do $$ begin perform 1; end $$', 'y']],
    ["do $f$ select '$$;' ; $f$; y", ["do $f$ select '$$;' ; $f$", 'y']],
    // $ after an identifier character and $1 parameters open nothing.
    ['select a$b; select $1; y', ['select a$b', 'select $1', 'y']],
    ['select 1 -- a; comment\n; y', ['select 1', 'y']],
    ['/* a; /* nested; */ still; */ select 1; y', ['select 1', 'y']],
    ['select 1;\r\nselect 2;\r\n', ['select 1', 'select 2']],
    // Unterminated constructs run to the end of the text.
    ["select 'open; y", ["select 'open; y"]],
    ["select E'open\\'; y", ["select E'open\\'; y"]],
    ['select $x$ open; y', ['select $x$ open; y']],
  ];
  it.each(cases)('%j', (sql, want) => {
    expect(splitSql(sql).map((s) => s.text)).toEqual(want);
  });

  it('gives offsets and per-statement depths', () => {
    const text = "select (E'\\'', 1); x (y)";
    const sts = splitSql(text);
    expect(sts.map((s) => [s.start, s.end])).toEqual([
      [0, 17],
      [19, 24],
    ]);
    expect(sts[1].tokens.map((t) => [t.text, t.depth])).toEqual([
      ['x', 0],
      ['(', 0],
      ['y', 1],
      [')', 0],
    ]);
  });
});

describe('lexSql', () => {
  const cases: [string, [string, string][]][] = [
    ["E'a\\'b' e", [['string', "E'a\\'b'"], ['word', 'e']]],
    ['"we ""x""" 1e5 $1', [['quoted', 'we "x"'], ['number', '1e5'], ['punct', '$'], ['number', '1']]],
    ['a$b$c $t$x$t$', [['word', 'a$b$c'], ['dollar', '$t$x$t$']]],
  ];
  it.each(cases)('%j', (sql, want) => {
    expect(lexSql(sql).map((t) => [t.kind, t.text])).toEqual(want);
  });
});
