import { describe, expect, it } from 'vitest';
import type { StreamRecord } from '../api/types';
import { applyStreamEvent, QueryResult, runFailure } from './results.svelte';

function play(records: StreamRecord[]) {
  const tab = { txStatus: undefined as string | undefined, backendPid: 7 } as { txStatus?: any; backendPid: number };
  const result = new QueryResult('s1');
  let resets = 0;
  for (const r of records) applyStreamEvent(tab, result, r, { onSessionReset: () => resets++, now: () => 42 });
  return { tab, result, resets };
}

const cols = [
  { name: 'id', type: 'int4' },
  { name: 'name', type: 'text' },
];

describe('applyStreamEvent', () => {
  it('builds a select result from a recorded run', () => {
    const { tab, result } = play([
      { type: 'start', statement: 1, resultId: 'r1', columns: cols },
      { type: 'rows', resultId: 'r1', offset: 0, rows: [['1', 'a'], ['2', null]] },
      { type: 'rows', resultId: 'r1', offset: 2, rows: [['3', 'c']] },
      { type: 'progress', resultId: 'r1', rowCount: 1200 },
      { type: 'notice', statement: 1, severity: 'WARNING', message: 'careful', at: 5 },
      {
        type: 'end', statement: 1, resultId: 'r1', rowCount: 1500, totalRows: 1500, rowsAffected: 1500,
        commandTag: 'SELECT 1500', durationMs: 12, droppedNotices: 3,
      },
      { type: 'editable', resultId: 'r1', schema: 'public', table: 't', pk: ['id'], editable: [true] },
      { type: 'done', txStatus: 'tx', sessionReset: false, backendPid: 99 },
    ] as StreamRecord[]);
    const st = result.statements[0];
    expect(st.row(1)).toEqual(['2', null]);
    expect(st.row(2)).toEqual(['3', 'c']);
    expect(st.rowCount).toBe(1500);
    expect(st.complete).toBe(true);
    expect(st.command).toBe('SELECT 1500');
    expect(st.pk).toEqual(['id']);
    expect(st.columns.map((c) => c.editable)).toEqual([true, false]);
    expect(result.durationMs).toBe(12);
    expect(result.warnings).toBe(1);
    expect(result.messages.map((m) => m.text)).toEqual(['careful', 'SELECT 1500 … and 3 more notices suppressed']);
    expect(tab).toEqual({ txStatus: 'tx', backendPid: 99 });
  });

  it('ignores rows for an unknown result id', () => {
    const { result } = play([
      { type: 'start', statement: 1, resultId: 'r1', columns: cols },
      { type: 'rows', resultId: 'nope', offset: 0, rows: [['1', 'a']] },
    ] as StreamRecord[]);
    expect(result.statements[0].rowCount).toBe(0);
    expect(result.statements[0].blocks.size).toBe(0);
  });

  it('completes a statement without result id by its number', () => {
    const { result } = play([
      { type: 'start', statement: 1, columns: null },
      { type: 'end', statement: 1, rowCount: 0, totalRows: 0, rowsAffected: 3, commandTag: 'UPDATE 3', durationMs: 0 },
    ] as StreamRecord[]);
    expect(result.statements[0]).toMatchObject({ complete: true, rowsAffected: 3, command: 'UPDATE 3' });
  });

  it('marks the statement on the first error and appends an error-only statement on the second', () => {
    const { result } = play([
      { type: 'start', statement: 1, resultId: 'r1', columns: cols },
      { type: 'error', statement: 1, message: 'ERROR: boom (SQLSTATE XX000)', code: 'XX000', position: 8 },
      { type: 'error', statement: 1, message: 'query canceled' },
    ] as StreamRecord[]);
    expect(result.statements).toHaveLength(2);
    expect(result.statements[0]).toMatchObject({ error: 'ERROR: boom (SQLSTATE XX000)', complete: true });
    expect(result.statements[1]).toMatchObject({ resultId: null, error: 'query canceled', complete: true });
    expect(result.messages.filter((m) => m.kind === 'error').map((m) => m.position)).toEqual([8, undefined]);
  });

  it("keeps an error's position, detail and hint with its statement", () => {
    const { result } = play([
      { type: 'error', statement: 1, message: 'ERROR: a', position: 3, detail: 'why', hint: 'try' },
      { type: 'error', statement: 2, message: 'ERROR: b' },
    ] as StreamRecord[]);
    expect(result.statements.map((s) => s.errorNotes)).toEqual([['at character 3', 'DETAIL: why', 'HINT: try'], []]);
  });

  it('adds a storage warning as a warning notice and reports a session reset', () => {
    const { result, resets } = play([
      { type: 'start', statement: 1, resultId: 'r1', columns: cols },
      {
        type: 'end', statement: 1, resultId: 'r1', rowCount: 10, totalRows: 20, rowsAffected: 20, truncated: true,
        commandTag: 'SELECT 20', durationMs: 1, storageWarning: 'result no longer fits the spool: disk full',
      },
      { type: 'done', txStatus: 'idle', sessionReset: true, backendPid: 0 },
    ] as StreamRecord[]);
    expect(result.warnings).toBe(1);
    expect(result.statements[0].truncated).toBe(true);
    expect(resets).toBe(1);
  });
});

describe('runFailure', () => {
  const ok = (n: number, rid: string) =>
    [
      { type: 'start', statement: n, resultId: rid, columns: cols },
      { type: 'end', statement: n, resultId: rid, rowCount: 0, totalRows: 0, rowsAffected: 0, commandTag: 'SELECT 0', durationMs: 1 },
    ] as StreamRecord[];
  const cases: { name: string; sql: string; records: StreamRecord[]; want: ReturnType<typeof runFailure> }[] = [
    { name: 'a clean run', sql: 'select 1; select 2', records: [...ok(1, 'a'), ...ok(2, 'b')], want: null },
    {
      name: 'a failure before its result began, one statement after it',
      sql: "select 1; select 2;\n select 1/0; select 'after'",
      records: [...ok(1, 'a'), ...ok(2, 'b'), { type: 'error', statement: 3, message: 'ERROR: division by zero (SQLSTATE 22012)' }] as StreamRecord[],
      want: { statement: 3, text: 'select 1/0', message: 'ERROR: division by zero (SQLSTATE 22012)', notRun: 1 },
    },
    {
      name: 'a failure after some rows, the last statement; a semicolon in a string does not split',
      sql: "select ';' as s; select 10/(g-3) from generate_series(1,5) g",
      records: [
        ...ok(1, 'a'),
        { type: 'start', statement: 2, resultId: 'b', columns: cols },
        { type: 'rows', resultId: 'b', offset: 0, rows: [['1', 'x']] },
        { type: 'error', statement: 2, message: 'ERROR: division by zero' },
      ] as StreamRecord[],
      want: { statement: 2, text: 'select 10/(g-3) from generate_series(1,5) g', message: 'ERROR: division by zero', notRun: 0 },
    },
    {
      name: 'a syntax error fails the whole text at statement 1',
      sql: 'selec 1; select 2; select 3',
      records: [{ type: 'error', statement: 1, message: 'ERROR: syntax error' }] as StreamRecord[],
      want: { statement: 1, text: 'selec 1', message: 'ERROR: syntax error', notRun: 2 },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const result = new QueryResult('s1', c.sql);
      for (const r of c.records) applyStreamEvent({ backendPid: 0 }, result, r);
      expect(runFailure(result)).toEqual(c.want);
    });
  }
});
