// Texts and numbers of the history drawer and the monitoring dialogs, kept
// apart from the views so they can be checked on their own.

import type { HistoryEntry } from '../api/types';

const grouped = (n: number) => Math.round(n).toLocaleString('en-US');

/** The short age of a history entry: "just now", "{n} min ago", "{n} h ago", "{n} d ago". */
export function historyAge(at: string, now = Date.now()): string {
  const t = Date.parse(at);
  if (!Number.isFinite(t)) return '';
  const s = Math.max(0, (now - t) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

/** A run's duration: "{n} ms" below a second, else seconds with two decimals. */
export function historyDuration(ms: number): string {
  const v = Number.isFinite(ms) ? ms : 0;
  return v < 1000 ? `${Math.round(v)} ms` : `${(v / 1000).toFixed(2)} s`;
}

export interface HistoryLine {
  sql: string;
  connection: string;
  age: string;
  agent: boolean;
  failed: string | null;
  duration: string;
}

/** One drawer row; names come from the connections still listed. */
export function historyLine(e: HistoryEntry, nameOf: (id: string) => string | undefined, now = Date.now()): HistoryLine {
  return {
    sql: e.sql ?? '',
    connection: nameOf(e.connectionId) ?? 'deleted connection',
    age: historyAge(e.at, now),
    agent: e.source === 'mcp',
    failed: e.error ? e.error : null,
    duration: historyDuration(e.durationMs),
  };
}

export interface Backend {
  pid: number;
  self?: boolean;
  state?: string;
  querySeconds?: number | null;
  xactSeconds?: number | null;
  user?: string;
  waitEvent?: string;
  query?: string;
}

/** Seconds as "{n}s", "{m}m {s}s" or "{h}h {m}m"; empty for null. */
export function backendDuration(sec: number | null | undefined): string {
  if (sec === null || sec === undefined || !Number.isFinite(sec)) return '';
  const s = Math.max(0, Math.floor(sec));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export type BackendStyle = 'active' | 'idle-tx' | 'idle';

export function backendStyle(state: string | undefined): BackendStyle {
  if (state === 'active') return 'active';
  if (state === 'idle in transaction' || state === 'idle in transaction (aborted)') return 'idle-tx';
  return 'idle';
}

export interface BackendRow {
  pid: number;
  pidText: string;
  state: string;
  style: BackendStyle;
  duration: string;
  user: string;
  wait: string;
  query: string;
  self: boolean;
}

/** The Activity table's cells: an active backend shows its query's age, any other its transaction's. */
export function backendRow(b: Backend): BackendRow {
  return {
    pid: b.pid,
    pidText: b.self ? `${b.pid} (this)` : String(b.pid),
    state: b.state ? b.state : '—',
    style: backendStyle(b.state),
    duration: backendDuration(b.state === 'active' ? b.querySeconds : b.xactSeconds),
    user: b.user ?? '',
    wait: b.waitEvent ?? '',
    query: b.query ?? '',
    self: !!b.self,
  };
}

/** The confirmation for cancelling (false) or terminating (true) a backend. */
export function killConfirm(b: { pid: number; user?: string }, terminate: boolean) {
  const user = b.user ?? '';
  return terminate
    ? {
        title: `Terminate backend ${b.pid}`,
        message: `Force close connection ${b.pid} (${user}). Any transaction it holds is rolled back.`,
        confirmLabel: 'Terminate',
        danger: true,
      }
    : {
        title: `Cancel query on backend ${b.pid}`,
        message: `Cancel the running query on backend ${b.pid} (${user}). The connection stays open.`,
        confirmLabel: 'Cancel query',
        danger: true,
      };
}

export interface StatStatement {
  query: string;
  calls: number;
  totalMs: number;
  meanMs: number;
  rows: number;
  hitPct: number | null;
}

export interface StatStatementsResult {
  available: boolean;
  note?: string;
  statements: StatStatement[] | null;
}

/** Statement times: two decimals below 1 ms, one below a second, else seconds. */
export function statementTime(ms: number): string {
  if (ms < 1) return `${ms.toFixed(2)} ms`;
  if (ms < 1000) return `${ms.toFixed(1)} ms`;
  return `${(ms / 1000).toFixed(2)} s`;
}

export interface StatementRow {
  query: string;
  bar: number; // percent of the largest total
  calls: string;
  total: string;
  mean: string;
  rows: string;
  cache: string;
  lowCache: boolean;
}

export function statementRows(list: StatStatement[]): StatementRow[] {
  const max = Math.max(1, ...list.map((s) => s.totalMs || 0));
  return list.map((s) => ({
    query: s.query,
    bar: ((s.totalMs || 0) / max) * 100,
    calls: grouped(s.calls),
    total: statementTime(s.totalMs),
    mean: statementTime(s.meanMs),
    rows: grouped(s.rows),
    cache: s.hitPct === null || s.hitPct === undefined ? '—' : `${Math.round(s.hitPct)}%`,
    lowCache: s.hitPct !== null && s.hitPct !== undefined && s.hitPct < 90,
  }));
}

// ------------------------------------------------------------------ plans

export interface PlanNodeData {
  'Node Type'?: string;
  'Relation Name'?: string;
  'Index Name'?: string;
  'Actual Total Time'?: number;
  'Actual Loops'?: number;
  'Actual Rows'?: number;
  'Plan Rows'?: number;
  Plans?: PlanNodeData[];
  [k: string]: unknown;
}

export interface ParsedPlan {
  root: PlanNodeData;
  planningMs?: number;
  executionMs?: number;
}

/** The plan text of EXPLAIN (FORMAT JSON): a list whose first element holds "Plan". */
export function parsePlan(text: string): ParsedPlan {
  let v: unknown = JSON.parse(text);
  if (Array.isArray(v)) v = v[0];
  const top = v as Record<string, unknown> | null;
  const root = top && typeof top === 'object' ? (top.Plan as PlanNodeData | undefined) : undefined;
  if (!root || typeof root !== 'object') throw new Error('the plan has no "Plan" node');
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : undefined);
  return { root, planningMs: num(top!['Planning Time']), executionMs: num(top!['Execution Time']) };
}

const n = (x: unknown, dflt = 0) => (typeof x === 'number' && Number.isFinite(x) ? x : dflt);

/** The time against which node shares are measured. */
export function overallTime(p: ParsedPlan): number {
  if (p.executionMs !== undefined) return p.executionMs;
  return n(p.root['Actual Total Time']) * n(p.root['Actual Loops'], 1);
}

export interface PlanRow {
  label: string;
  /** Own time, net of the children; inside a parallel part, per worker. */
  selfMs: number;
  share: number;
  /** Rows of all loops together. */
  rows: number;
  /** That total is reckoned from rounded rows per loop (EXPLAIN gives no more). */
  rowsApprox: boolean;
  /** Rows of one loop, as EXPLAIN reports them, and the estimate, also per loop. */
  perLoop: number;
  estimate: number;
  loops: number;
  /** The processes that ran the node side by side (workers and leader); 1 outside a Gather. */
  workers: number;
  factor: number;
  seqScanBig: boolean;
  misestimated: boolean;
  heavy: boolean;
  depth: number;
}

/**
 * The node's name as EXPLAIN writes it: "Parallel" for a parallel-aware node,
 * then the aggregate's mode ("Partial", "Finalize"), then the node type.
 */
export function planLabel(node: PlanNodeData): string {
  let s = String(node['Node Type'] ?? '');
  const mode = node['Partial Mode'];
  if (typeof mode === 'string' && mode !== '' && mode !== 'Simple') s = `${mode} ${s}`;
  if (node['Parallel Aware'] === true) s = `Parallel ${s}`;
  if (node['Index Name']) s += ` using ${node['Index Name']}`;
  if (node['Relation Name']) s += ` on ${node['Relation Name']}`;
  return s;
}

const isGather = (node: PlanNodeData) => node['Node Type'] === 'Gather' || node['Node Type'] === 'Gather Merge';

/** Where a node stands in the tree: what its parent tells about it. */
export interface PlanPlace {
  /** Processes running this node side by side (1 outside a parallel part). */
  workers: number;
  /** The node's exact row total when its parent knows it (a Gather's only child), else undefined. */
  exactRows?: number;
}

/** Where each child of node stands, given where node stands. */
function childPlaces(node: PlanNodeData, at: PlanPlace): PlanPlace[] {
  const kids = node.Plans ?? [];
  if (!isGather(node)) return kids.map(() => ({ workers: at.workers }));
  // Below a Gather each participant runs the subtree once: the child's loops
  // are the participants. The Gather passes on every row of its only child,
  // so (run once, with no filter of its own) its rows are the child's total.
  const exact = kids.length === 1 && n(node['Actual Loops'], 1) === 1 && node.Filter === undefined ? n(node['Actual Rows']) : undefined;
  return kids.map((c) => ({ workers: Math.max(1, n(c['Actual Loops'], 1)), exactRows: exact }));
}

/**
 * One node's figures. EXPLAIN reports a node's time and rows per loop. Loops
 * that ran one after another (a nested loop's inner side) add up; loops that
 * ran side by side in parallel workers do not add to the wall-clock time, so
 * there the time is per worker: summed over workers it would exceed the
 * statement's own time.
 */
export function planRow(node: PlanNodeData, overall: number, depth = 0, at: PlanPlace = { workers: 1 }): PlanRow {
  const loops = n(node['Actual Loops'], 1);
  const time = (x: PlanNodeData, workers: number) => (n(x['Actual Total Time']) * n(x['Actual Loops'], 1)) / workers;
  const total = time(node, at.workers);
  let children = 0;
  const places = childPlaces(node, at);
  (node.Plans ?? []).forEach((c, i) => (children += time(c, places[i].workers)));
  const selfMs = Math.max(0, total - children);
  const share = overall > 0 ? selfMs / overall : 0;
  const perLoop = n(node['Actual Rows']);
  const rows = at.exactRows ?? perLoop * loops;
  const estimate = n(node['Plan Rows']);
  // Both "Actual Rows" and "Plan Rows" count one loop: the estimate is
  // judged against the rows of a loop, not against all loops together.
  const factor = estimate <= 0 || perLoop <= 0 ? 1 : Math.max(perLoop / estimate, estimate / perLoop);
  return {
    label: planLabel(node),
    selfMs,
    share,
    rows,
    rowsApprox: loops > 1 && at.exactRows === undefined,
    perLoop,
    estimate,
    loops,
    workers: at.workers,
    factor,
    seqScanBig: node['Node Type'] === 'Seq Scan' && rows >= 10000,
    misestimated: factor >= 10,
    heavy: share >= 0.25,
    depth,
  };
}

/** The tree in display order, each node with its depth. */
export function planRows(p: ParsedPlan): PlanRow[] {
  const overall = overallTime(p);
  const out: PlanRow[] = [];
  const walk = (node: PlanNodeData, depth: number, at: PlanPlace) => {
    out.push(planRow(node, overall, depth, at));
    const places = childPlaces(node, at);
    (node.Plans ?? []).forEach((c, i) => walk(c, depth + 1, places[i]));
  };
  walk(p.root, 0, { workers: 1 });
  return out;
}

export const groupedNumber = grouped;
