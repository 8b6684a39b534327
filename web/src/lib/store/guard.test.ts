import { describe, expect, it } from 'vitest';
import { classifyWrite, explainTarget, splitStatements } from './guard';

describe('classifyWrite', () => {
  const cases: [string, string][] = [
    ['select 1', 'none'],
    ['SELECT * FROM t WHERE a = 1', 'none'],
    ['-- note\n/* block */\n  UPDATE t SET a = 1', 'dangerous'],
    ['-- note\n/* block */\n  UPDATE t SET a = 1 WHERE id = 2', 'write'],
    ['vacuum', 'write'],
    ['truncate t', 'dangerous'],
    ['insert into t values (1)', 'write'],
    ['delete from t', 'dangerous'],
    ['create table t (a int)', 'write'],
    // Later statements count: the most severe wins.
    ['BEGIN; DELETE FROM t', 'dangerous'],
    ['SELECT 1; DROP TABLE t', 'write'],
    ['select 1; delete from t; select 2 where true', 'dangerous'],
    // "where" of another statement or of a comment does not scope a delete.
    ['delete from t; select * from u where a = 1', 'dangerous'],
    ['delete from t -- where id = 1', 'dangerous'],
    ["delete from t /* where */ ; select 'where'", 'dangerous'],
    // Writes that do not start with a write verb.
    ['WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d', 'dangerous'],
    ['with d as (delete from t where id = 1 returning *) select * from d', 'write'],
    ['with x as (select 1) insert into t select * from x', 'write'],
    ['with x as (select 1) select * from x', 'none'],
    ['DO $$ BEGIN DELETE FROM t; END $$', 'write'],
    ['call refresh_all()', 'write'],
    ['COPY t FROM STDIN', 'write'],
    ["copy t from '/tmp/x.csv' with (format csv)", 'write'],
    ['COPY t TO STDOUT', 'none'],
    ['copy (select * from t where a > 1) to stdout', 'none'],
    ['SELECT * INTO backup FROM t', 'write'],
    ['select a from t where b in (select c from u)', 'none'],
    ['explain analyze delete from t', 'dangerous'],
    ['explain (analyze, buffers) update t set a = 1 where id = 1', 'write'],
    ['explain delete from t', 'none'],
    ['execute ins(1)', 'write'],
    // Quotes and dollar quotes never split or yield words.
    ["select 'a; delete from t'", 'none'],
    ['select $body$ ; drop table t; $body$', 'none'],
    ['select $x$ a $y$ b; delete $y$ c $x$', 'none'],
    ['select "delete; from" from t', 'none'],
    ["select E'it\\'s; drop table t'", 'none'],
    // A quote after a longer word opens a standard string: the delete is seen.
    ["select type'x\\'; delete from t", 'dangerous'],
    ["select 1e'x\\'; delete from t", 'dangerous'],
    ['select $1; drop table t', 'write'],
    ['/* outer /* nested; drop table t */ still comment */ select 1', 'none'],
    ['', 'none'],
    ['-- only a comment', 'none'],
  ];
  it.each(cases)('%s → %s', (sql, want) => {
    expect(classifyWrite(sql)).toBe(want);
  });
});

describe('splitStatements', () => {
  it('splits at top-level semicolons with offsets into the text', () => {
    const text = "select 1;\n  select ';' ; -- c;\n select 3";
    const sts = splitStatements(text);
    expect(sts.map((s) => s.text)).toEqual(['select 1', "select ';'", 'select 3']);
    expect(text.slice(sts[1].start, sts[1].end)).toBe("select ';'");
  });
});

describe('explainTarget', () => {
  const text = 'select 1;\nselect 2 from t;\n\nselect 3';
  it('takes the statement under the cursor', () => {
    expect(explainTarget(text, null, text.indexOf('2'))).toEqual({ sql: 'select 2 from t' });
    expect(explainTarget(text, null, text.length)).toEqual({ sql: 'select 3' });
    expect(explainTarget(text, null, 0)).toEqual({ sql: 'select 1' });
  });
  it('takes a selection of one statement', () => {
    const start = text.indexOf('select 2');
    expect(explainTarget(text, { start, end: start + 17 }, 0)).toEqual({ sql: 'select 2 from t' });
  });
  it('refuses a selection of two statements', () => {
    expect(explainTarget(text, { start: 0, end: 20 }, 0)).toHaveProperty('error');
  });
  it('never hands on a second statement hidden after a commit', () => {
    const t = 'select 1; commit; drop table t';
    const r = explainTarget(t, null, 3);
    expect(r).toEqual({ sql: 'select 1' });
  });
});
