// Running a query on a tab's session, cancelling it, sending one grid edit,
// and the rolled-back EXPLAIN of one statement.

import { api } from '../api/client';
import { ApiError, errorMessage, isSessionExpired } from '../api/errors';
import type { MutateRequest, QueryBody } from '../api/types';
import type { StoreHost } from './host';
import { rememberFileConn } from './files';
import { classifyWrite, explainTarget, type WriteKind } from './guard';
import { applyStreamEvent, QueryResult } from './results.svelte';
import { isSqlTab, type Tab } from './tab.svelte';

type RunQueryHost = Pick<StoreHost, 'activeTab' | 'dialogs' | 'connection' | 'connectionName' | 'ensureTabSession' | 'fileConns' | 'loadSchemaFor' | 'notify' | 'numSetting' | 'tabConnId'>;
type ExplainActiveHost = Pick<StoreHost, 'activeTab' | 'dialogs' | 'connection' | 'connectionName' | 'editor' | 'notify' | 'tabConnId'>;

export const SESSION_RECREATED =
  'Session was recreated; SET, temp tables and open transactions from earlier runs are gone';
export const SESSION_LOST_TX = 'the session and its open transaction were lost; run again to continue';

/**
 * After session_expired the session is gone on the server. Re-running on a
 * fresh session is only sound when no transaction was open: otherwise the
 * statements meant for that transaction would run (and commit) on their own.
 */
function retryAllowed(tab: Tab): boolean {
  return tab.txStatus === undefined || tab.txStatus === 'idle';
}

/**
 * Sends a request on the tab's session; when the server answers that the
 * session expired, sends it once more on a fresh one if that is sound, else
 * fails saying the transaction was lost.
 */
async function withSessionRetry<T>(store: Pick<StoreHost, 'notify'>, tab: Tab, send: () => Promise<T>): Promise<T> {
  try {
    return await send();
  } catch (e) {
    if (!isSessionExpired(e)) throw e;
    const retry = retryAllowed(tab);
    tab.clearSession();
    if (!retry) throw new Error(SESSION_LOST_TX);
    store.notify.showToast(SESSION_RECREATED, 'info');
    return await send();
  }
}

/** Asks before a write on a connection marked as production; true to go on. */
async function guardWrite(store: Pick<StoreHost, 'dialogs' | 'connection' | 'connectionName'>, connId: string, sql: string, what: 'run' | 'explain'): Promise<boolean> {
  const conn = store.connection(connId);
  if (!conn?.confirmWrites) return true;
  const verdict: WriteKind = classifyWrite(sql);
  if (verdict === 'none') return true;
  const name = store.connectionName(connId);
  const db = conn.database;
  if (what === 'explain') {
    return store.dialogs.confirm({
      title: `Explain write on ${name}`,
      message: `EXPLAIN ANALYZE runs this statement on "${name}" (${db}), a connection you marked as production, before rolling it back; triggers, sequences and locks still take effect.`,
      confirmLabel: 'Explain it',
      danger: true,
    });
  }
  if (verdict === 'dangerous') {
    return store.dialogs.confirm({
      title: `Run unscoped write on ${name}`,
      message: `This looks like an UPDATE, DELETE or TRUNCATE without a WHERE clause on "${name}" (${db}), a connection you marked as production. It may affect every row.`,
      confirmLabel: 'Run it',
      danger: true,
    });
  }
  return store.dialogs.confirm({
    title: `Run write on ${name}`,
    message: `This statement writes to "${name}" (${db}), a connection you marked as production.`,
    confirmLabel: 'Run it',
    danger: true,
  });
}

export async function runQuery(store: RunQueryHost, text?: string): Promise<void> {
  const tab = store.activeTab;
  if (!tab || tab.running || !isSqlTab(tab)) return;
  const connId = store.tabConnId(tab);
  if (!connId) {
    store.notify.showToast('Pick a connection for this tab first');
    return;
  }
  const sql = (text ?? tab.sql).trim();
  if (!sql) return;
  if (!(await guardWrite(store, connId, sql, 'run'))) return;
  if (tab.running) return;

  if (tab.connectionId !== connId) {
    tab.connectionId = connId;
    tab.detached = false;
  }
  rememberFileConn(store, tab);
  tab.running = true;
  tab.error = null;

  const spool: NonNullable<QueryBody['spool']> = {};
  const maxRows = store.numSetting('results.spoolMaxRows');
  const maxBytes = store.numSetting('results.spoolMaxBytes');
  if (maxRows !== undefined) spool.maxRows = maxRows;
  if (maxBytes !== undefined) spool.maxBytes = maxBytes;

  // The result of the current attempt (a retry starts a fresh one).
  const current: { result: QueryResult | null } = { result: null };
  const attempt = async () => {
    const sid = await store.ensureTabSession(tab);
    const r = new QueryResult(sid);
    current.result = r;
    tab.result = r;
    const txBefore = tab.txStatus;
    await api.sessionQueryStream(sid, { sql, spool }, (rec) =>
      applyStreamEvent(tab, r, rec, {
        onSessionReset: () => {
          store.notify.showToast(SESSION_RECREATED, 'info');
          if (txBefore === 'tx' || txBefore === 'failed')
            store.notify.log.error('The session was reset before this run: its open transaction was lost and this run did not continue it', {
              source: 'query',
            });
        },
      }),
    );
  };

  try {
    await withSessionRetry(store, tab, attempt);
    if (current.result) current.result.running = false;
    if (/\b(create|drop|alter)\b/i.test(sql)) void store.loadSchemaFor(connId).catch(() => {});
  } catch (e) {
    tab.result = null;
    tab.error = errorMessage(e);
    if (e instanceof ApiError && e.txStatus) tab.txStatus = e.txStatus as Tab['txStatus'];
  } finally {
    if (current.result) current.result.running = false;
    tab.running = false;
  }
}

export async function cancelRun(store: Pick<StoreHost, 'notify'>, tab: Tab | undefined): Promise<void> {
  if (!tab?.sessionId) return;
  try {
    await api.sessionCancel(tab.sessionId);
  } catch (e) {
    store.notify.reportError('Cancelling the query', e, 'query');
  }
}

export async function mutateRow(store: Pick<StoreHost, 'activeTab' | 'ensureTabSession' | 'notify' | 'tabConnId'>, body: MutateRequest): Promise<number> {
  const tab = store.activeTab;
  if (!tab) throw new Error('no active tab');
  if (!tab.connectionId) tab.connectionId = store.tabConnId(tab);
  const send = async () => {
    const sid = await store.ensureTabSession(tab);
    const r = await api.sessionMutate(sid, body);
    return typeof r?.rowsAffected === 'number' ? r.rowsAffected : 0;
  };
  return withSessionRetry(store, tab, send);
}

/**
 * "Explain (rolled back, safe)": the server runs EXPLAIN ANALYZE inside a
 * transaction it rolls back, but the statement itself still executes, and a
 * second statement would run outside that prefix. So only one statement goes
 * (the selection, else the one under the cursor), and the production guard
 * asks first as for a run.
 */
export async function explainActive(store: ExplainActiveHost): Promise<void> {
  const tab = store.activeTab;
  if (!tab || !isSqlTab(tab)) return;
  const connId = store.tabConnId(tab);
  if (!connId) {
    store.notify.showToast('Pick a connection for this tab first');
    return;
  }
  const text = tab.sql;
  const pos = store.editor?.selectionOffsets() ?? { start: 0, end: 0, cursor: 0 };
  const target = explainTarget(text, { start: pos.start, end: pos.end }, pos.cursor);
  if ('error' in target) {
    store.notify.showToast(target.error);
    return;
  }
  if (!(await guardWrite(store, connId, target.sql, 'explain'))) return;
  store.dialogs.planRequest = { connectionId: connId, sql: target.sql };
}
