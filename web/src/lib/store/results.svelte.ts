// The records of one run as the page holds them, and how each NDJSON record
// of the query stream changes them.

import type { Column, Row, StreamEvent, StreamRecord, TxStatus } from '../api/types';
import { splitSql } from '../sql/split';

export const BLOCK_ROWS = 500;
export const MAX_BLOCKS = 50;

export interface Message {
  kind: 'notice' | 'command' | 'error';
  severity?: string;
  text: string;
  code?: string;
  detail?: string;
  hint?: string;
  where?: string;
  position?: number;
  at: number;
}

/**
 * One statement of a run. Rows live in `blocks`, a plain Map kept out of
 * Svelte's deep reactivity (tens of thousands of rows would otherwise be
 * proxied cell by cell); every change bumps `blocksVersion`, which views read.
 */
export class StatementResult {
  statement: number;
  resultId: string | null;
  columns = $state.raw<Column[]>([]);
  rowCount = $state(0);
  totalRows = $state(0);
  rowsAffected = $state(0);
  truncated = $state(false);
  complete = $state(false);
  command = $state('');
  durationMs = $state(0);
  storageWarning = $state<string | undefined>(undefined);
  error = $state<string | undefined>(undefined);
  /** The error's position, detail and hint, as the Messages show them. */
  errorNotes = $state.raw<string[]>([]);
  expired = $state(false);
  schema = $state<string | undefined>(undefined);
  table = $state<string | undefined>(undefined);
  pk = $state.raw<string[]>([]);
  blocks = new Map<number, Row[]>();
  blocksVersion = $state(0);

  constructor(statement: number, resultId: string | null, columns: Column[]) {
    this.statement = statement;
    this.resultId = resultId;
    this.columns = columns;
  }

  touch(): void {
    this.blocksVersion++;
  }

  row(index: number): Row | undefined {
    return this.blocks.get(Math.floor(index / BLOCK_ROWS))?.[index % BLOCK_ROWS];
  }

  setRow(index: number, row: Row): void {
    const b = Math.floor(index / BLOCK_ROWS);
    let block = this.blocks.get(b);
    if (!block) {
      block = [];
      this.blocks.set(b, block);
    }
    block[index % BLOCK_ROWS] = row;
  }
}

export class QueryResult {
  statements = $state<StatementResult[]>([]);
  messages = $state<Message[]>([]);
  warnings = $state(0);
  running = $state(true);
  durationMs = $state(0);
  sessionId: string | null;
  /** The text the run sent (what says which statement failed). */
  sql: string;

  constructor(sessionId: string | null, sql = '') {
    this.sessionId = sessionId;
    this.sql = sql;
  }

  byResultId(rid: string | undefined): StatementResult | undefined {
    if (!rid) return undefined;
    return this.statements.find((s) => s.resultId === rid);
  }
}

/** The statement that stopped a run, as the results show it. */
export interface RunFailure {
  statement: number;
  /** The failed statement's text as sent (empty when the text cannot be cut that far). */
  text: string;
  message: string;
  /** Statements of the text after it, which the server never ran. */
  notRun: number;
}

/**
 * The first failed statement of a run, or null. The server runs nothing
 * after a failure, so every statement the text holds beyond it did not run.
 */
export function runFailure(result: QueryResult): RunFailure | null {
  const st = result.statements.find((s) => s.error !== undefined);
  if (!st) return null;
  const parts = result.sql ? splitSql(result.sql) : [];
  const at = parts[st.statement - 1];
  return {
    statement: st.statement,
    text: at ? at.text : '',
    message: st.error ?? '',
    notRun: Math.max(0, parts.length - st.statement),
  };
}

/** What a record may change on the tab besides its result. */
export interface StreamTab {
  txStatus?: TxStatus;
  backendPid: number;
}

export interface StreamHooks {
  /** The server had to reconnect the session before this run. */
  onSessionReset?: () => void;
  now?: () => number;
}

export function applyStreamEvent(tab: StreamTab, result: QueryResult, rec: StreamRecord, hooks: StreamHooks = {}): void {
  const now = hooks.now ?? Date.now;
  // A record of a type not in the union reaches no case but the default.
  const r = rec as StreamEvent;
  switch (r.type) {
    case 'start': {
      const st = new StatementResult(r.statement, r.resultId ?? null, Array.isArray(r.columns) ? r.columns : []);
      result.statements.push(st);
      return;
    }
    case 'rows': {
      const st = result.byResultId(r.resultId);
      if (!st || !Array.isArray(r.rows)) return;
      const offset: number = r.offset ?? 0;
      const rows: Row[] = r.rows;
      // Lets the timing tools measure from the first batch to its paint.
      if (st.blocks.size === 0 && typeof performance !== 'undefined') performance.mark?.('quelt:first-rows');
      for (let i = 0; i < rows.length; i++) st.setRow(offset + i, rows[i]);
      st.rowCount = Math.max(st.rowCount, offset + rows.length);
      st.touch();
      return;
    }
    case 'progress': {
      const st = result.byResultId(r.resultId);
      if (st && typeof r.rowCount === 'number') st.rowCount = r.rowCount;
      return;
    }
    case 'notice': {
      result.messages.push({
        kind: 'notice',
        severity: r.severity,
        text: r.message ?? '',
        code: r.code,
        detail: r.detail,
        hint: r.hint,
        where: r.where,
        at: r.at ?? now(),
      });
      if (r.severity === 'WARNING') result.warnings++;
      return;
    }
    case 'end': {
      const st = r.resultId
        ? result.byResultId(r.resultId)
        : result.statements.find((s) => s.statement === r.statement);
      const at = r.at ?? now();
      if (st) {
        st.rowCount = r.rowCount ?? 0;
        st.totalRows = r.totalRows ?? 0;
        st.rowsAffected = r.rowsAffected ?? 0;
        st.truncated = r.truncated ?? false;
        st.complete = true;
        st.command = r.commandTag ?? '';
        st.durationMs = r.durationMs ?? 0;
        st.storageWarning = r.storageWarning;
      }
      result.durationMs += r.durationMs ?? 0;
      let text = r.commandTag ? String(r.commandTag) : 'OK';
      if (r.droppedNotices) text += ` … and ${r.droppedNotices} more notices suppressed`;
      result.messages.push({ kind: 'command', text, at });
      if (r.storageWarning) {
        result.messages.push({ kind: 'notice', severity: 'WARNING', text: r.storageWarning, at });
        result.warnings++;
      }
      return;
    }
    case 'editable': {
      const st = result.byResultId(r.resultId);
      if (!st) return;
      st.schema = r.schema;
      st.table = r.table;
      st.pk = Array.isArray(r.pk) ? r.pk : [];
      const flags: boolean[] = Array.isArray(r.editable) ? r.editable : [];
      st.columns = st.columns.map((c, i) => ({ ...c, editable: flags[i] === true }));
      return;
    }
    case 'error': {
      let st = result.statements.find((s) => s.statement === r.statement && !s.complete);
      if (!st) {
        st = new StatementResult(r.statement, null, []);
        result.statements.push(st);
      }
      st.error = r.message;
      st.errorNotes = [
        r.position ? `at character ${r.position}` : '',
        r.detail ? `DETAIL: ${r.detail}` : '',
        r.hint ? `HINT: ${r.hint}` : '',
      ].filter(Boolean);
      st.complete = true;
      result.messages.push({
        kind: 'error',
        text: r.message ?? '',
        code: r.code,
        detail: r.detail,
        hint: r.hint,
        where: r.where,
        position: r.position,
        at: r.at ?? now(),
      });
      return;
    }
    case 'done': {
      if (r.txStatus) tab.txStatus = r.txStatus;
      if (r.backendPid) tab.backendPid = r.backendPid;
      if (r.sessionReset === true) hooks.onSessionReset?.();
      return;
    }
    default:
      return;
  }
}
