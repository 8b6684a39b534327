import { describe, expect, it } from 'vitest';
import { explainTarget, splitStatements } from './statements';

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
