// Window arithmetic of the virtual result grid. Browsers cannot lay out
// arbitrarily tall elements, so the scroll range is capped and the scroll
// position mapped onto the rows through a scale factor.

import { BLOCK_ROWS, MAX_BLOCKS } from '../../store/results.svelte';

export const SCROLL_CAP = 16_000_000;
export const OVERSCAN_ABOVE = 20;
export const OVERSCAN_EXTRA = 40;

export interface Window {
  /** Height of all rows unscaled, and the height the scroller shows. */
  total: number;
  shown: number;
  scale: number;
  /** The virtual offset of the viewport's top. */
  offset: number;
  first: number;
  count: number;
  topSpacer: number;
  bottomSpacer: number;
}

export function computeWindow(rowCount: number, rowHeight: number, viewport: number, scrollTop: number): Window {
  const total = rowCount * rowHeight;
  const shown = Math.min(total, SCROLL_CAP);
  const scale = total <= SCROLL_CAP ? 1 : Math.max(1, (total - viewport) / Math.max(1, shown - viewport));
  const offset = Math.min(scrollTop * scale, Math.max(0, total - viewport));
  const first = Math.max(0, Math.floor(offset / rowHeight) - OVERSCAN_ABOVE);
  const count = Math.max(0, Math.min(rowCount - first, Math.ceil(viewport / rowHeight) + OVERSCAN_EXTRA));
  const topSpacer = scale === 1 ? first * rowHeight : Math.max(0, scrollTop - (offset - first * rowHeight));
  const bottomSpacer = Math.max(0, shown - topSpacer - count * rowHeight);
  return { total, shown, scale, offset, first, count, topSpacer, bottomSpacer };
}

/**
 * The scrollTop that brings row `index` wholly into a viewport of
 * `viewport` px, moving as little as possible, or null when it is in view
 * already. A row sits at its virtual offset less the viewport's (scrollTop
 * times the scale), so the wanted virtual offset is turned back into a
 * scrollTop through the scale, rounded the way that keeps the row inside.
 */
export function scrollTopToShow(
  index: number,
  rowHeight: number,
  viewport: number,
  scale: number,
  scrollTop: number,
  rowCount: number,
): number | null {
  const total = rowCount * rowHeight;
  const offset = Math.min(scrollTop * scale, Math.max(0, total - viewport));
  const top = index * rowHeight;
  const bottom = top + rowHeight;
  if (top < offset) return Math.floor(top / scale);
  if (bottom > offset + viewport) return Math.ceil((bottom - viewport) / scale);
  return null;
}

/** The left and right edges of column `c` in the table (after the row numbers). */
export function columnSpan(widths: number[], c: number, rownumWidth: number): { left: number; right: number } {
  let left = rownumWidth;
  for (let i = 0; i < c && i < widths.length; i++) left += widths[i];
  return { left, right: left + (widths[c] ?? 0) };
}

/** The blocks the rendered window needs that are neither loaded nor loading. */
export function blocksToFetch(
  first: number,
  count: number,
  loaded: { has(b: number): boolean },
  fetching: { has(b: number): boolean },
): number[] {
  const from = Math.floor(first / BLOCK_ROWS);
  const to = Math.floor(Math.max(first, first + count - 1) / BLOCK_ROWS);
  const out: number[] = [];
  for (let b = from; b <= to; b++) if (!loaded.has(b) && !fetching.has(b)) out.push(b);
  return out;
}

/**
 * Keeps at most MAX_BLOCKS blocks: the window's blocks with one on each
 * side, the block just fetched and block 0 stay; the others go in insertion
 * order (a Map iterates in insertion order).
 */
export function evictBlocks<T>(blocks: Map<number, T>, first: number, count: number, justFetched: number): number[] {
  if (blocks.size <= MAX_BLOCKS) return [];
  const lo = Math.floor(first / BLOCK_ROWS) - 1;
  const hi = Math.floor((first + count) / BLOCK_ROWS) + 1;
  const removed: number[] = [];
  for (const b of [...blocks.keys()]) {
    if (blocks.size <= MAX_BLOCKS) break;
    if (b === 0 || b === justFetched || (b >= lo && b <= hi)) continue;
    blocks.delete(b);
    removed.push(b);
  }
  return removed;
}

/** Rows per page for PageUp and PageDown. */
export function pageRows(viewport: number, headerHeight: number, rowHeight: number): number {
  return Math.max(1, Math.round((viewport - headerHeight) / rowHeight) - 1);
}
