// Running a query on a tab's session, cancelling it, sending one grid edit,
// the rolled-back EXPLAIN of one statement, and reading a held result's rows
// back from the server or saving them as a file.

import { api } from '../api/client';
import { DownloadBody } from '../api/download';
import { ApiError, errorMessage, isConfirmWrite } from '../api/errors';
import type { ConnectionView, ExplainReply, MutateRequest, QueryBody, Row, RowsPage } from '../api/types';
import type { ConfirmOptions, Dialogs } from './dialogs.svelte';
import { explainTarget } from './statements';
import type { Notifications } from './notify.svelte';
import { applyStreamEvent, QueryResult } from './results.svelte';
import { SESSION_RECREATED, type TabSessions } from './sessions';
import { isSqlTab, type Tab } from './tab.svelte';
import type { Tabs } from './tabs.svelte';

/** What a run reads of the connections, the settings and the editor, and what it reports back. */
export interface RunContext {
  connection(id: string): ConnectionView | undefined;
  connectionName(id: string): string;
  numSetting(key: string): number | undefined;
  /** The editor of the active tab, while one is mounted: where its selection and cursor stand. */
  editor(): { selectionOffsets(): { start: number; end: number; cursor: number }; focus(): void } | null;
  /** A run moved a tab onto its connection (its file remembers it). */
  connectionChanged(tab: Tab): void;
  /** A run changed a connection's schema (it ran DDL). */
  schemaChanged(connId: string): void;
}

/**
 * Asks before a write on a connection marked as production, with the texts
 * for the server's verdict on it ("unscoped": an UPDATE or DELETE without
 * WHERE, or a TRUNCATE); true to go on. Refused, nothing runs and the user
 * goes on in the editor, which gets the focus back.
 */
export async function confirmWrite(
  ctx: RunContext,
  dialogs: Dialogs,
  connId: string,
  verdict: 'write' | 'unscoped',
  what: 'run' | 'explain',
): Promise<boolean> {
  const ok = await dialogs.confirm(confirmWriteText(ctx, connId, verdict, what));
  if (!ok) ctx.editor()?.focus();
  return ok;
}

function confirmWriteText(ctx: RunContext, connId: string, verdict: 'write' | 'unscoped', what: 'run' | 'explain'): ConfirmOptions {
  const conn = ctx.connection(connId);
  const name = ctx.connectionName(connId);
  const db = conn?.database ?? '';
  if (what === 'explain') {
    return {
      title: `Explain write on ${name}`,
      message: `EXPLAIN ANALYZE runs this statement on "${name}" (${db}), a connection you marked as production, before rolling it back; triggers, sequences and locks still take effect.`,
      confirmLabel: 'Explain it',
      danger: true,
    };
  }
  if (verdict === 'unscoped') {
    return {
      title: `Run unscoped write on ${name}`,
      message: `This looks like an UPDATE, DELETE or TRUNCATE without a WHERE clause on "${name}" (${db}), a connection you marked as production. It may affect every row.`,
      confirmLabel: 'Run it',
      danger: true,
    };
  }
  return {
    title: `Run write on ${name}`,
    message: `This statement writes to "${name}" (${db}), a connection you marked as production.`,
    confirmLabel: 'Run it',
    danger: true,
  };
}

/** A file's text made in pieces: its start, then a piece per batch of rows, then its end. */
export interface ExportText {
  start(): string;
  rows(rows: Row[]): string;
  end(): string;
}

export class Runs {
  constructor(
    private readonly tabs: Tabs,
    private readonly sessions: TabSessions,
    private readonly notify: Notifications,
    private readonly dialogs: Dialogs,
    private readonly ctx: RunContext,
  ) {}

  /** Runs a text (the tab's whole text by default) on the active tab's session. */
  async run(text?: string): Promise<void> {
    const tab = this.tabs.active;
    if (!tab || tab.running || !isSqlTab(tab)) return;
    const connId = this.tabs.connId(tab);
    if (!connId) {
      this.notify.showToast('Pick a connection for this tab first');
      return;
    }
    const sql = (text ?? tab.sql).trim();
    if (!sql) return;

    if (tab.connectionId !== connId) {
      tab.connectionId = connId;
      tab.detached = false;
    }
    this.ctx.connectionChanged(tab);
    tab.running = true;
    tab.error = null;

    const spool: NonNullable<QueryBody['spool']> = {};
    const maxRows = this.ctx.numSetting('results.spoolMaxRows');
    const maxBytes = this.ctx.numSetting('results.spoolMaxBytes');
    if (maxRows !== undefined) spool.maxRows = maxRows;
    if (maxBytes !== undefined) spool.maxBytes = maxBytes;

    // The result of the current attempt (a retry starts a fresh one). On a
    // connection marked as production the server answers a text that writes
    // with its verdict before anything runs; the user's answer goes with the
    // text once more.
    const current: { result: QueryResult | null } = { result: null };
    let confirmed: 'write' | 'unscoped' | undefined;
    let schemaChanged = false;
    const attempt = async () => {
      const sid = await this.sessions.ensure(tab);
      const r = new QueryResult(sid, sql);
      current.result = r;
      tab.result = r;
      const txBefore = tab.txStatus;
      const body: QueryBody = confirmed ? { sql, spool, confirmed } : { sql, spool };
      await api.sessionQueryStream(sid, body, (rec) => {
        if (rec.type === 'done' && (rec as { schemaChanged?: unknown }).schemaChanged === true) schemaChanged = true;
        // A failure opens the results, where it is marked, whichever pane
        // this tab showed last.
        if (rec.type === 'error') tab.resultsTab = 'results';
        applyStreamEvent(tab, r, rec, {
          onSessionReset: () => {
            this.notify.showToast(SESSION_RECREATED, 'info');
            if (txBefore === 'tx' || txBefore === 'failed')
              this.notify.log.error('The session was reset before this run: its open transaction was lost and this run did not continue it', {
                source: 'query',
              });
          },
        });
      });
    };
    const confirmedAttempt = async () => {
      try {
        await attempt();
      } catch (e) {
        if (!isConfirmWrite(e) || confirmed) throw e;
        current.result = null;
        tab.result = null;
        if (!(await confirmWrite(this.ctx, this.dialogs, connId, e.verdict, 'run'))) return;
        confirmed = e.verdict;
        await attempt();
      }
    };

    try {
      await this.sessions.withRetry(tab, confirmedAttempt);
      if (current.result) current.result.running = false;
      if (schemaChanged) this.ctx.schemaChanged(connId);
    } catch (e) {
      tab.result = null;
      tab.error = errorMessage(e);
      if (e instanceof ApiError && e.txStatus) tab.txStatus = e.txStatus as Tab['txStatus'];
    } finally {
      if (current.result) current.result.running = false;
      tab.running = false;
    }
  }

  /** Asks before a write that the server wants confirmed on a production connection; true to go on. */
  confirmWrite(connId: string, verdict: 'write' | 'unscoped', what: 'run' | 'explain'): Promise<boolean> {
    return confirmWrite(this.ctx, this.dialogs, connId, verdict, what);
  }

  /** Cancels the query running on a tab's session (the active tab's by default). */
  async cancel(tab: Tab | undefined = this.tabs.active): Promise<void> {
    if (!tab?.sessionId) return;
    try {
      await api.sessionCancel(tab.sessionId);
    } catch (e) {
      this.notify.reportError('Cancelling the query', e, 'query');
    }
  }

  /** Sends one grid edit on the active tab's session; answers the rows it changed. */
  async mutate(body: MutateRequest): Promise<number> {
    const tab = this.tabs.active;
    if (!tab) throw new Error('no active tab');
    if (!tab.connectionId) tab.connectionId = this.tabs.connId(tab);
    const send = async () => {
      const sid = await this.sessions.ensure(tab);
      try {
        const r = await api.sessionMutate(sid, body);
        if (r?.txStatus) tab.txStatus = r.txStatus;
        return typeof r?.rowsAffected === 'number' ? r.rowsAffected : 0;
      } catch (e) {
        if (e instanceof ApiError && e.txStatus) tab.txStatus = e.txStatus as Tab['txStatus'];
        throw e;
      }
    };
    return this.sessions.withRetry(tab, send);
  }

  /**
   * "Explain (rolled back, safe)": the server runs EXPLAIN ANALYZE inside a
   * transaction it rolls back, but the statement itself still executes, and a
   * second statement would run outside that prefix. So only one statement goes
   * (the selection, else the one under the cursor); on a connection marked as
   * production the server asks first when the statement writes.
   */
  async explain(): Promise<void> {
    const tab = this.tabs.active;
    if (!tab || !isSqlTab(tab)) return;
    const connId = this.tabs.connId(tab);
    if (!connId) {
      this.notify.showToast('Pick a connection for this tab first');
      return;
    }
    const text = tab.sql;
    const pos = this.ctx.editor()?.selectionOffsets() ?? { start: 0, end: 0, cursor: 0 };
    const target = explainTarget(text, { start: pos.start, end: pos.end }, pos.cursor);
    if ('error' in target) {
      this.notify.showToast(target.error);
      return;
    }
    this.dialogs.planRequest = { connectionId: connId, sql: target.sql };
  }

  /**
   * The rolled-back EXPLAIN ANALYZE of a statement, with the assistant's
   * reading when it is configured. On a connection marked as production the
   * server asks first when the statement writes: `confirm` answers for the
   * user, and a refusal gives null.
   */
  async explainPlan(
    connectionId: string,
    sql: string,
    confirm: (verdict: 'write' | 'unscoped') => Promise<boolean>,
  ): Promise<ExplainReply | null> {
    try {
      return await api.aiExplain(connectionId, sql);
    } catch (e) {
      if (!isConfirmWrite(e)) throw e;
      if (!(await confirm(e.verdict))) return null;
      return api.aiExplain(connectionId, sql, e.verdict);
    }
  }

  // ------------------------------------------------------ held results

  /** One page of a held result's rows. */
  resultRows = (sessionId: string, resultId: string, offset: number, limit: number): Promise<RowsPage> =>
    api.resultRows(sessionId, resultId, offset, limit);

  /**
   * Saves a held result's rows as a file in the downloads directory, reading
   * them page by page (stopping early at an empty page); answers the file's
   * path. Only one page of rows is held at a time: the file's text goes into
   * the request body as it is made.
   */
  async exportResult(
    sessionId: string,
    resultId: string,
    rowCount: number,
    text: ExportText,
    filename: string,
    pageRows = 1000,
  ): Promise<string> {
    const body = new DownloadBody(filename);
    body.add(text.start());
    for (let offset = 0; offset < rowCount; ) {
      const page = await api.resultRows(sessionId, resultId, offset, pageRows);
      const got = page?.rows ?? [];
      if (got.length === 0) break;
      body.add(text.rows(got));
      offset += got.length;
    }
    body.add(text.end());
    const r = await api.saveDownloadBody(body.finish());
    return r.path;
  }
}
