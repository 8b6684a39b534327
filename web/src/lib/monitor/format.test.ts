import { describe, expect, it } from 'vitest';
import {
  backendDuration,
  backendRow,
  historyAge,
  historyLine,
  killConfirm,
  parsePlan,
  planLabel,
  planRow,
  planRows,
  statementRows,
  statementTime,
} from './format';

const now = Date.parse('2026-12-16T12:00:00Z');
const ago = (s: number) => new Date(now - s * 1000).toISOString();

describe('history lines', () => {
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [60, '1 min ago'],
    [3599, '59 min ago'],
    [3600, '1 h ago'],
    [86399, '23 h ago'],
    [86400 * 3, '3 d ago'],
  ])('an entry %i s old reads %s', (s, want) => {
    expect(historyAge(ago(s), now)).toBe(want);
  });

  it('names deleted connections, agents, failures and durations', () => {
    const names: Record<string, string> = { a: 'shop' };
    const nameOf = (id: string) => names[id];
    expect(historyLine({ sql: 'select 1', connectionId: 'a', at: ago(5), durationMs: 12.4 }, nameOf, now)).toEqual({
      sql: 'select 1', connection: 'shop', age: 'just now', agent: false, failed: null, duration: '12 ms',
    });
    const l = historyLine({ sql: 'x', connectionId: 'gone', at: ago(120), durationMs: 1234, source: 'mcp', error: 'boom' }, nameOf, now);
    expect([l.connection, l.agent, l.failed, l.duration]).toEqual(['deleted connection', true, 'boom', '1.23 s']);
  });
});

describe('activity rows', () => {
  it.each([
    [null, ''],
    [0, '0s'],
    [59.9, '59s'],
    [61, '1m 1s'],
    [3599, '59m 59s'],
    [3600 * 2 + 60 * 5 + 9, '2h 5m'],
  ])('%s seconds read %j', (s, want) => {
    expect(backendDuration(s)).toBe(want);
  });

  it('shows the query age for active backends and the transaction age otherwise', () => {
    const active = backendRow({ pid: 7, state: 'active', querySeconds: 5, xactSeconds: 100, user: 'app', self: true });
    expect([active.pidText, active.duration, active.style]).toEqual(['7 (this)', '5s', 'active']);
    const idleTx = backendRow({ pid: 8, state: 'idle in transaction (aborted)', querySeconds: 5, xactSeconds: 100 });
    expect([idleTx.pidText, idleTx.duration, idleTx.style]).toEqual(['8', '1m 40s', 'idle-tx']);
    const none = backendRow({ pid: 9, state: '', querySeconds: null, xactSeconds: null });
    expect([none.state, none.duration, none.style]).toEqual(['—', '', 'idle']);
  });

  it('asks before cancel and terminate with their own texts', () => {
    expect(killConfirm({ pid: 42, user: 'app' }, false)).toEqual({
      title: 'Cancel query on backend 42',
      message: 'Cancel the running query on backend 42 (app). The connection stays open.',
      confirmLabel: 'Cancel query',
      danger: true,
    });
    expect(killConfirm({ pid: 42, user: 'app' }, true).message).toBe('Force close connection 42 (app). Any transaction it holds is rolled back.');
  });
});

describe('top statements', () => {
  it.each([
    [0.123, '0.12 ms'],
    [12.34, '12.3 ms'],
    [999.9, '999.9 ms'],
    [1500, '1.50 s'],
  ])('%f ms reads %s', (ms, want) => expect(statementTime(ms)).toBe(want));

  it('scales bars to the largest total (at least 1 ms) and marks a low cache', () => {
    const rows = statementRows([
      { query: 'a', calls: 12345, totalMs: 200, meanMs: 0.5, rows: 1000000, hitPct: 99.6 },
      { query: 'b', calls: 1, totalMs: 50, meanMs: 50, rows: 0, hitPct: 42.4 },
      { query: 'c', calls: 1, totalMs: 0, meanMs: 0, rows: 0, hitPct: null },
    ]);
    expect(rows.map((r) => [r.bar, r.calls, r.rows, r.cache, r.lowCache])).toEqual([
      [100, '12,345', '1,000,000', '100%', false],
      [25, '1', '0', '42%', true],
      [0, '1', '0', '—', false],
    ]);
    expect(statementRows([{ query: 'tiny', calls: 1, totalMs: 0.5, meanMs: 0.5, rows: 1, hitPct: 100 }])[0].bar).toBe(50);
  });
});

describe('plan tree', () => {
  it('takes self time net of the children, loops included', () => {
    const node = { 'Node Type': 'Nested Loop', 'Actual Total Time': 2, 'Actual Loops': 3, Plans: [{ 'Node Type': 'Seq Scan', 'Actual Total Time': 1 }] };
    expect(planRow(node, 10).selfMs).toBe(5);
    expect(planRow(node, 10).share).toBe(0.5);
    expect(planRow(node, 10).heavy).toBe(true);
    expect(planRow(node, 0).share).toBe(0);
  });

  it('marks misestimates, big sequential scans and labels index and relation', () => {
    const r = planRow({ 'Node Type': 'Index Scan', 'Index Name': 'orders_pkey', 'Relation Name': 'orders', 'Plan Rows': 10, 'Actual Rows': 200 }, 1);
    expect([r.label, r.factor, r.misestimated]).toEqual(['Index Scan using orders_pkey on orders', 20, true]);
    const zero = planRow({ 'Node Type': 'Seq Scan', 'Plan Rows': 0, 'Actual Rows': 20000 }, 1);
    expect([zero.factor, zero.misestimated, zero.seqScanBig]).toEqual([1, false, true]);
  });

  it('judges estimates per loop in a nested loop, and names parallel and partial nodes as EXPLAIN does', () => {
    // A nested loop whose inner side runs 39 times: 3 rows a loop against 3
    // estimated is right; 1 row a loop against 33 estimated is 33x off.
    const text = JSON.stringify([
      {
        Plan: {
          'Node Type': 'Nested Loop', 'Plan Rows': 117, 'Actual Rows': 117, 'Actual Loops': 1, 'Actual Total Time': 5,
          Plans: [
            { 'Node Type': 'Seq Scan', 'Relation Name': 'users', 'Plan Rows': 39, 'Actual Rows': 39, 'Actual Loops': 1, 'Actual Total Time': 1 },
            { 'Node Type': 'Limit', 'Plan Rows': 3, 'Actual Rows': 3, 'Actual Loops': 39, 'Actual Total Time': 0.05,
              Plans: [{ 'Node Type': 'Index Scan', 'Index Name': 'orders_user', 'Relation Name': 'orders', 'Plan Rows': 33, 'Actual Rows': 1, 'Actual Loops': 39, 'Actual Total Time': 0.04 }] },
          ],
        },
      },
    ]);
    const rows = planRows(parsePlan(text));
    expect(rows.map((r) => [r.label, r.rows, r.estimate, r.loops, r.factor, r.misestimated])).toEqual([
      ['Nested Loop', 117, 117, 1, 1, false],
      ['Seq Scan on users', 39, 39, 1, 1, false],
      ['Limit', 117, 3, 39, 1, false],
      ['Index Scan using orders_user on orders', 39, 33, 39, 33, true],
    ]);

    const names = [
      [{ 'Node Type': 'Seq Scan', 'Parallel Aware': true, 'Relation Name': 't' }, 'Parallel Seq Scan on t'],
      [{ 'Node Type': 'Aggregate', 'Partial Mode': 'Partial', 'Parallel Aware': false }, 'Partial Aggregate'],
      [{ 'Node Type': 'Aggregate', 'Partial Mode': 'Finalize' }, 'Finalize Aggregate'],
      [{ 'Node Type': 'Aggregate', 'Partial Mode': 'Simple' }, 'Aggregate'],
    ] as const;
    for (const [node, want] of names) expect(planLabel(node)).toBe(want);
  });

  it('counts a parallel part per worker and takes the exact row total of a Gather', () => {
    // A count over 1,000,000 rows with two workers and the leader: each of the
    // three ran the partial aggregate and the scan once, side by side.
    const text = JSON.stringify([
      {
        Plan: {
          'Node Type': 'Aggregate', 'Partial Mode': 'Finalize', 'Actual Total Time': 62, 'Actual Loops': 1, 'Actual Rows': 1, 'Plan Rows': 1,
          Plans: [
            {
              'Node Type': 'Gather', 'Actual Total Time': 61.5, 'Actual Loops': 1, 'Actual Rows': 3, 'Plan Rows': 2, 'Workers Launched': 2,
              Plans: [
                {
                  'Node Type': 'Aggregate', 'Partial Mode': 'Partial', 'Actual Total Time': 58, 'Actual Loops': 3, 'Actual Rows': 1, 'Plan Rows': 1,
                  Plans: [{ 'Node Type': 'Seq Scan', 'Parallel Aware': true, 'Relation Name': 't', 'Actual Total Time': 40, 'Actual Loops': 3, 'Actual Rows': 333333, 'Plan Rows': 416667 }],
                },
              ],
            },
          ],
        },
        'Execution Time': 62.5,
      },
    ]);
    const rows = planRows(parsePlan(text));
    expect(rows.map((r) => [r.label, r.workers, r.selfMs, r.rows, r.rowsApprox, r.perLoop])).toEqual([
      ['Finalize Aggregate', 1, 0.5, 1, false, 1],
      ['Gather', 1, 3.5, 3, false, 3],
      // Its rows are the Gather's (exact); its own time is per worker, 58 - 40.
      ['Partial Aggregate', 3, 18, 3, false, 1],
      // Below it the rows come from rounded rows per loop: about 999,999.
      ['Parallel Seq Scan on t', 3, 40, 999999, true, 333333],
    ]);
    // No node's own time exceeds the statement's.
    for (const r of rows) expect(r.selfMs).toBeLessThanOrEqual(62.5);
  });

  it('reckons whole totals exactly under a Gather with one child', () => {
    const text = JSON.stringify({
      Plan: {
        'Node Type': 'Gather', 'Actual Total Time': 90, 'Actual Loops': 1, 'Actual Rows': 1000000, 'Plan Rows': 1000000,
        Plans: [{ 'Node Type': 'Seq Scan', 'Parallel Aware': true, 'Relation Name': 't', 'Actual Total Time': 70, 'Actual Loops': 3, 'Actual Rows': 333333, 'Plan Rows': 416667 }],
      },
    });
    const [gather, scan] = planRows(parsePlan(text));
    expect([scan.rows, scan.rowsApprox, scan.workers, scan.selfMs, scan.seqScanBig]).toEqual([1000000, false, 3, 70, true]);
    expect(gather.selfMs).toBe(20);
  });

  it('parses a list plan and measures against the execution time, else the root', () => {
    const text = JSON.stringify([{ Plan: { 'Node Type': 'Limit', 'Actual Total Time': 4, 'Actual Loops': 1, Plans: [{ 'Node Type': 'Sort', 'Actual Total Time': 3 }] }, 'Planning Time': 0.2, 'Execution Time': 8 }]);
    const p = parsePlan(text);
    expect([p.planningMs, p.executionMs]).toEqual([0.2, 8]);
    const rows = planRows(p);
    expect(rows.map((r) => [r.label, r.depth, r.share])).toEqual([
      ['Limit', 0, 1 / 8],
      ['Sort', 1, 3 / 8],
    ]);
    const bare = parsePlan(JSON.stringify({ Plan: { 'Node Type': 'Result', 'Actual Total Time': 2, 'Actual Loops': 2 } }));
    expect([bare.executionMs, planRows(bare)[0].share]).toEqual([undefined, 1]);
    expect(() => parsePlan('[{}]')).toThrow('the plan has no "Plan" node');
  });
});
