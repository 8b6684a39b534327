// Single-row edits from the result grid: one cell update or one row delete,
// sent through the store's mutate (which owns the session and its retry). On
// a connection marked as production the server answers an edit with a 409
// and its verdict before anything is written; the user's answer goes with the
// edit once more, as a query run does.

import { errorMessage, isConfirmWrite } from '../api/errors';
import type { Cell, MutateCell, MutateRequest } from '../api/types';
import type { StoreHost } from './host';
import type { StatementResult } from './results.svelte';

/**
 * The edit's WHERE matched nothing: the row was changed or deleted by someone
 * else since it was read. Reported as a failure so the grid is not patched
 * into showing a change that never happened.
 */
export const NO_ROW_CHANGED = 'No row was changed: it was modified or deleted elsewhere';

export function canEdit(stmt: StatementResult): boolean {
  return !!stmt.table && stmt.pk.length > 0 && !stmt.expired && !!stmt.resultId;
}

/** One entry per primary-key column with that column's value in the loaded row. */
export function whereFor(stmt: StatementResult, row: Cell[]): MutateCell[] {
  return stmt.pk.map((col) => {
    const i = stmt.columns.findIndex((c) => c.name === col);
    return { column: col, value: i >= 0 ? (row[i] ?? null) : null };
  });
}

export interface EditContext {
  store: Pick<StoreHost, 'dialogs' | 'runs' | 'notify'>;
  stmt: StatementResult;
  /** The connection is marked as production (the delete's question says so), and its display name. */
  guarded: boolean;
  connName: string;
}

/**
 * Sends one edit. When the server wants it confirmed (a 409 with its
 * verdict), `ask` puts the question and the edit goes once more with the
 * verdict; null when the user refused. Answers the rows the edit changed.
 */
async function sendEdit(ctx: EditContext, body: MutateRequest, ask: () => Promise<boolean>): Promise<number | null> {
  try {
    return await ctx.store.runs.mutate(body);
  } catch (e) {
    if (!isConfirmWrite(e)) throw e;
    if (!(await ask())) return null;
    return ctx.store.runs.mutate({ ...body, confirmed: e.verdict });
  }
}

/** Saves one cell. Answers 'unchanged', 'saved' or 'failed' (the failure is logged). */
export async function saveCell(
  ctx: EditContext,
  rowIndex: number,
  colIndex: number,
  value: Cell,
): Promise<'unchanged' | 'saved' | 'failed' | 'refused'> {
  const { store, stmt } = ctx;
  const row = stmt.row(rowIndex);
  const col = stmt.columns[colIndex];
  if (!row || !col) return 'failed';
  if ((row[colIndex] ?? null) === value) return 'unchanged';
  const table = stmt.table ?? '';
  const ask = () =>
    store.dialogs.confirm({
      title: `Save edit to ${ctx.connName}`,
      message: `Update "${col.name}" in ${table} on "${ctx.connName}", a connection you marked as production.`,
      confirmLabel: 'Save',
      danger: true,
    });
  try {
    const n = await sendEdit(
      ctx,
      {
        schema: stmt.schema ?? '',
        table,
        type: 'update',
        set: [{ column: col.name, value }],
        where: whereFor(stmt, row),
        resultId: stmt.resultId ?? undefined,
        row: rowIndex,
      },
      ask,
    );
    if (n === null) return 'refused';
    if (n === 0) throw new Error(NO_ROW_CHANGED);
  } catch (e) {
    store.notify.log.error(errorMessage(e), { action: `Updating a row in ${table}`, source: 'grid' });
    return 'failed';
  }
  // The row may have been evicted while the edit ran; patch only what is loaded.
  const current = stmt.row(rowIndex);
  if (current) {
    const copy = current.slice();
    copy[colIndex] = value;
    stmt.setRow(rowIndex, copy);
    stmt.touch();
  }
  store.notify.showToast('Row updated', 'info');
  return 'saved';
}

export async function deleteRow(ctx: EditContext, rowIndex: number): Promise<'deleted' | 'failed' | 'refused'> {
  const { store, stmt } = ctx;
  const row = stmt.row(rowIndex);
  if (!row) return 'failed';
  const table = stmt.table ?? '';
  const ok = await store.dialogs.confirm({
    title: 'Delete row',
    message: `Delete this row from ${table} on "${ctx.connName}"${ctx.guarded ? ', a connection you marked as production' : ''}.`,
    confirmLabel: 'Delete',
    danger: true,
  });
  if (!ok) return 'refused';
  try {
    // The user answered for the delete above: when the server wants it
    // confirmed, that answer goes with it.
    const n = await sendEdit(
      ctx,
      {
        schema: stmt.schema ?? '',
        table,
        type: 'delete',
        where: whereFor(stmt, row),
        resultId: stmt.resultId ?? undefined,
        row: rowIndex,
      },
      async () => true,
    );
    if (n === 0) throw new Error(NO_ROW_CHANGED);
  } catch (e) {
    store.notify.log.error(errorMessage(e), { action: `Deleting a row from ${table}`, source: 'grid' });
    return 'failed';
  }
  stmt.blocks.clear();
  stmt.rowCount = Math.max(0, stmt.rowCount - 1);
  stmt.touch();
  store.notify.showToast('Row deleted', 'info');
  return 'deleted';
}
