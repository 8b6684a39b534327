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

/** Automatic widths from the header and the first 100 rows (values cut to 80 characters). */
export function autoWidths(columns: Column[], rows: Row[]): number[] {
  const sample = rows.slice(0, 100);
  const textWidth = measurer();
  return columns.map((col, i) => {
    let max = Math.max(textWidth(col.name, 'name'), textWidth(col.type, 'type') * 0.9);
    for (const r of sample) {
      const v = r?.[i];
      const t = v === null || v === undefined ? 'NULL' : v.length > 80 ? v.slice(0, 80) : v;
      max = Math.max(max, textWidth(t, 'cell'));
    }
    return Math.max(Math.ceil(max) + 13, 44);
  });
}

export function displayCap(viewportWidth: number): number {
  const cap = charWidth() * 64;
  return viewportWidth > 0 ? Math.min(cap, viewportWidth * 0.75) : cap;
}

/** The row-number column: 56 px, wider when the row numbers need it. */
export function rownumWidth(rowCount: number): number {
  return Math.max(ROWNUM_W, Math.ceil(String(rowCount).length * 7.2 + 26));
}

export function cellText(v: string): string {
  if (v.length <= DISPLAY_CUT) return v;
  return `${v.slice(0, DISPLAY_CUT)}… (${(v.length / 1024).toFixed(1)} kB)`;
}
