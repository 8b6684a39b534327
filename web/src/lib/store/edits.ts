// Single-row edits from the result grid: one cell update or one row delete,
// sent through the store's mutate (which owns the session and its retry).

import { errorMessage } from '../api/errors';
import type { Cell, MutateCell } from '../api/types';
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
  /** The production guard's flag and the connection's display name. */
  guarded: boolean;
  connName: string;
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
  if (ctx.guarded) {
    const ok = await store.dialogs.confirm({
      title: `Save edit to ${ctx.connName}`,
      message: `Update "${col.name}" in ${table} on "${ctx.connName}", a connection you marked as production.`,
      confirmLabel: 'Save',
      danger: true,
    });
    if (!ok) return 'refused';
  }
  try {
    const n = await store.runs.mutate({
      schema: stmt.schema ?? '',
      table,
      type: 'update',
      set: [{ column: col.name, value }],
      where: whereFor(stmt, row),
      resultId: stmt.resultId ?? undefined,
      row: rowIndex,
      ...(ctx.guarded ? { confirmed: 'write' as const } : {}),
    });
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
    const n = await store.runs.mutate({
      schema: stmt.schema ?? '',
      table,
      type: 'delete',
      where: whereFor(stmt, row),
      resultId: stmt.resultId ?? undefined,
      row: rowIndex,
      // The user confirmed the delete above.
      confirmed: 'write',
    });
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
