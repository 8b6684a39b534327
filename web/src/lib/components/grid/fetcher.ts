// Fetches the spool's blocks that the grid's window needs, 50 ms after the
// window last moved, so that a fast scroll asks only for where it stopped.

import { isResultExpired } from '../../api/errors';
import type { Row, RowsPage } from '../../api/types';
import { BLOCK_ROWS, type StatementResult } from '../../store/results.svelte';
import { blocksToFetch, evictBlocks } from './virtual';

export const FETCH_DEBOUNCE_MS = 50;

export type RowsFn = (sid: string, rid: string, offset: number, limit: number) => Promise<RowsPage>;

export class BlockFetcher {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private fetching = new Set<number>();
  private window = { first: 0, count: 0 };
  private disposed = false;

  constructor(
    private stmt: StatementResult,
    private sessionId: () => string | null,
    private rows: RowsFn,
  ) {}

  /** The window moved (or the rows changed): restart the timer. */
  update(first: number, count: number): void {
    this.window = { first, count };
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fire();
    }, FETCH_DEBOUNCE_MS);
  }

  fire(): void {
    const st = this.stmt;
    const sid = this.sessionId();
    if (this.disposed || !sid || !st.resultId || st.expired || st.rowCount === 0) return;
    const { first, count } = this.window;
    for (const b of blocksToFetch(first, count, st.blocks, this.fetching)) void this.fetch(sid, st.resultId, b);
  }

  private async fetch(sid: string, rid: string, block: number): Promise<void> {
    const st = this.stmt;
    this.fetching.add(block);
    try {
      const page = await this.rows(sid, rid, block * BLOCK_ROWS, BLOCK_ROWS);
      // A reply for a grid that moved on to another result is dropped.
      if (this.disposed || st.resultId !== rid) return;
      st.blocks.set(block, Array.isArray(page?.rows) ? page.rows : []);
      if (typeof page?.rowCount === 'number' && (st.complete || page.rowCount > st.rowCount)) st.rowCount = page.rowCount;
      evictBlocks(st.blocks, this.window.first, this.window.count, block);
      st.touch();
    } catch (e) {
      if (isResultExpired(e) && !this.disposed) st.expired = true;
      // other failures leave the block empty; the next scroll asks again
    } finally {
      this.fetching.delete(block);
    }
  }

  /**
   * Rows first to last (at most to the row count) for a copy: the loaded ones
   * as they are, the others read a block at a time and not kept, so the
   * window's blocks stay as they were. Ends at the first row it cannot have;
   * a failed read throws.
   */
  async readRows(first: number, last: number): Promise<Row[]> {
    const st = this.stmt;
    const extra = new Map<number, Row[]>();
    const out: Row[] = [];
    for (let r = first; r <= last && r < st.rowCount; r++) {
      let row = st.row(r);
      if (!row) {
        const b = Math.floor(r / BLOCK_ROWS);
        const sid = this.sessionId();
        if (!extra.has(b) && sid && st.resultId) {
          const page = await this.rows(sid, st.resultId, b * BLOCK_ROWS, BLOCK_ROWS);
          extra.set(b, page.rows ?? []);
        }
        row = extra.get(b)?.[r % BLOCK_ROWS];
      }
      if (!row) break;
      out.push(row);
    }
    return out;
  }

  get inFlight(): number {
    return this.fetching.size;
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}
