// Column widths and cell texts of the result grid.

import type { Column, Row } from '../../api/types';

export const DISPLAY_CUT = 10_240;
export const ROWNUM_W = 56;
export const MIN_USER_W = 40;

let ctx: CanvasRenderingContext2D | null | undefined;
function measureCtx(): CanvasRenderingContext2D | null {
  if (ctx === undefined) {
    try {
      ctx = document.createElement('canvas').getContext('2d');
    } catch {
      ctx = null;
    }
  }
  return ctx;
}

function cssFont(name: string, fallback: string): string {
  const f = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return f || fallback;
}
const uiFont = () => cssFont('--font-ui', 'sans-serif');

type Kind = 'name' | 'type' | 'cell';

/**
 * Measures texts of one kind. Header texts are in the interface font (names
 * bold), cells in the grid's monospace font. The fonts are read once per
 * measurement pass: reading computed styles per text would force a style
 * recalculation for every cell.
 */
function measurer(): (text: string, kind: Kind) => number {
  const c = measureCtx();
  if (!c) return (text) => text.length * 7.2;
  const ui = uiFont();
  const fonts: Record<Kind, string> = {
    name: `bold 12px ${ui}`,
    type: `12px ${ui}`,
    cell: `12px ${cssFont('--font-mono', 'monospace')}`,
  };
  let current = '';
  return (text, kind) => {
    if (current !== fonts[kind]) {
      current = fonts[kind];
      c.font = current;
    }
    return c.measureText(text).width;
  };
}

/** Width of one interface character at 12 px (7.2 when it cannot be measured). */
let charW = 0;
export function charWidth(): number {
  if (charW > 0) return charW;
  const c = measureCtx();
  if (!c) return 7.2;
  c.font = `12px ${uiFont()}`;
  const w = c.measureText('0123456789').width / 10;
  charW = w > 0 ? w : 7.2;
  return charW;
}

const cellSample = (v: string | null | undefined) => (v === null || v === undefined ? 'NULL' : v.length > 80 ? v.slice(0, 80) : v);
const fitted = (textW: number) => Math.max(Math.ceil(textW) + 13, 44);

/** Automatic widths from the header and the first 100 rows (values cut to 80 characters). */
export function autoWidths(columns: Column[], rows: Row[]): number[] {
  const sample = rows.slice(0, 100);
  const textWidth = measurer();
  return columns.map((col, i) => {
    let max = Math.max(textWidth(col.name, 'name'), textWidth(col.type, 'type') * 0.9);
    for (const r of sample) max = Math.max(max, textWidth(cellSample(r?.[i]), 'cell'));
    return fitted(max);
  });
}

/**
 * The automatic widths grown to fit the given rows (the ones in view), never
 * narrowed: a column that once widened for a long value keeps that width, so
 * scrolling back does not make the grid jump. Gives `widths` itself when no
 * column had to grow. Only texts longer than a column's current fit are
 * measured, which keeps a scroll step cheap.
 */
export function widenWidths(widths: number[], rows: (Row | undefined)[]): number[] {
  let out = widths;
  let textWidth: ((text: string, kind: Kind) => number) | null = null;
  for (const r of rows) {
    if (!r) continue;
    for (let i = 0; i < widths.length; i++) {
      const t = cellSample(r[i]);
      // Cells are monospace: a text of n characters is n glyphs wide, or
      // up to twice that where a wide (East Asian) glyph falls back to
      // another font; a text that fits even so needs no measuring.
      if (2 * t.length * monoCharWidth() + 13 <= out[i]) continue;
      textWidth ??= measurer();
      const w = fitted(textWidth(t, 'cell'));
      if (w > out[i]) {
        if (out === widths) out = widths.slice();
        out[i] = w;
      }
    }
  }
  return out;
}

let monoW = 0;
function monoCharWidth(): number {
  if (monoW > 0) return monoW;
  const c = measureCtx();
  if (!c) return 7.2;
  c.font = `12px ${cssFont('--font-mono', 'monospace')}`;
  const w = c.measureText('0123456789').width / 10;
  monoW = w > 0 ? w : 7.2;
  return monoW;
}

/** Width of a text in the grid's monospace font at 12 px. */
export function monoTextWidth(text: string): number {
  const c = measureCtx();
  if (!c) return text.length * 7.2;
  c.font = `12px ${cssFont('--font-mono', 'monospace')}`;
  return c.measureText(text).width;
}

/** Room of the in-cell editor's buttons (two of 20 px) and their gaps. */
export const EDITOR_BUTTONS_W = 46;

/**
 * The in-cell editor's box: its text field is at least as wide as the
 * column and grows for a longer value (for its longest line) up to what the
 * viewport offers; the buttons sit after it. `left` is the box's shift from
 * the cell's left edge (negative when the box would run past the viewport's
 * right edge), never under the row numbers.
 */
export function editorBox(
  text: string,
  column: { left: number; width: number },
  view: { scrollLeft: number; width: number; rownum: number },
): { left: number; inputWidth: number } {
  const room = Math.max(column.width, Math.min(640, view.width - view.rownum - EDITOR_BUTTONS_W - 8));
  let longest = '';
  for (const line of text.split('\n')) if (line.length > longest.length) longest = line;
  const wanted = Math.ceil(monoTextWidth(longest.length > 200 ? longest.slice(0, 200) : longest)) + 18;
  const inputWidth = Math.max(column.width, Math.min(wanted, room));
  const right = view.scrollLeft + view.width;
  let left = 0;
  if (column.left + inputWidth + EDITOR_BUTTONS_W > right)
    left = Math.max(view.scrollLeft + view.rownum - column.left, right - (column.left + inputWidth + EDITOR_BUTTONS_W));
  return { left: Math.min(0, left), inputWidth };
}

export function displayCap(viewportWidth: number): number {
  const cap = charWidth() * 64;
  return viewportWidth > 0 ? Math.min(cap, viewportWidth * 0.75) : cap;
}

/**
 * The row-number column: 56 px, wider when the row numbers need it. The
 * widest number is measured in the column's font (11 px interface font),
 * with room for its padding and the delete button beside it.
 */
export function rownumWidth(rowCount: number): number {
  const digits = String(Math.max(rowCount, 1)).length;
  const c = measureCtx();
  let textW = digits * 7.2;
  if (c) {
    c.font = `11px ${uiFont()}`;
    const w = c.measureText('0'.repeat(digits)).width;
    if (w > 0) textW = w;
  }
  return Math.max(ROWNUM_W, Math.ceil(textW + 30));
}

export function cellText(v: string): string {
  if (v.length <= DISPLAY_CUT) return v;
  return `${v.slice(0, DISPLAY_CUT)}… (${(v.length / 1024).toFixed(1)} kB)`;
}
