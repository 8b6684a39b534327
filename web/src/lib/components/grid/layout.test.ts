import { beforeAll, describe, expect, it, vi } from 'vitest';
import { autoWidths, rownumWidth, widenWidths } from './layout';

// A canvas whose text width is half the font's pixel size per character, so
// that the font each text is measured in shows in the widths.
beforeAll(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
    const c = {
      font: '',
      measureText(text: string) {
        const px = Number(/(\d+)px/.exec(c.font)?.[1] ?? 0);
        return { width: text.length * px * 0.5 } as TextMetrics;
      },
    };
    return c as unknown as CanvasRenderingContext2D;
  } as never);
});

describe('automatic column widths', () => {
  it('measures the header at 12 px, the type counted at 0.9 of its width', () => {
    // type: 24 characters at 6 px = 144, times 0.9 = 129.6; then + 13.
    expect(autoWidths([{ name: 'a', type: 'timestamp with time zone' }], [])).toEqual([143]);
  });

  it.each([
    ['a short value keeps the 44 px floor', ['x'], 44],
    ['a value is cut to 80 characters', ['v'.repeat(200)], 80 * 6 + 13],
    ['NULL is measured as its text', [null], 44],
  ])('%s', (_what, cells, want) => {
    expect(autoWidths([{ name: 'c', type: '' }], cells.map((v) => [v]))).toEqual([want]);
  });

  it('looks at the first 100 rows only', () => {
    const rows = [...Array.from({ length: 100 }, () => ['x']), ['y'.repeat(50)]];
    expect(autoWidths([{ name: 'c', type: '' }], rows)).toEqual([44]);
  });
});

describe('widening as rows scroll into view', () => {
  // Cells measure 6 px a character here: "999999" needs 6 * 6 + 13 = 49 px.
  it.each([
    ['a wider value widens its column', [44, 44], [['999999', 'x']], [49, 44]],
    ['a narrower value never narrows it', [120, 44], [['1', 'x']], [120, 44]],
    ['the widest of the rows in view wins', [44], [['12345'], ['1234567890'], ['123']], [73]],
    ['NULL is measured as its text', [10], [[null]], [44]],
    ['values are cut to 80 characters', [44], [['v'.repeat(300)]], [80 * 6 + 13]],
    ['rows still loading are skipped', [44], [undefined, ['99999999']], [61]],
  ])('%s', (_what, start, rows, want) => {
    expect(widenWidths(start, rows as never)).toEqual(want);
  });

  it('gives the same array back when nothing grew, and never changes its argument', () => {
    const w = [100, 100];
    expect(widenWidths(w, [['a', 'b']])).toBe(w);
    const grown = widenWidths(w, [['a'.repeat(30), 'b']]);
    expect(grown).not.toBe(w);
    expect(w).toEqual([100, 100]);
  });

  it('keeps what a column grew to once the wide rows scroll out of view', () => {
    let w = autoWidths([{ name: 'id', type: '' }], Array.from({ length: 100 }, (_, i) => [String(i + 1)]));
    expect(w).toEqual([44]);
    w = widenWidths(w, [['999999'], ['1000000']]);
    w = widenWidths(w, [['1'], ['2']]);
    expect(w).toEqual([7 * 6 + 13]);
  });
});

describe('row-number column', () => {
  // The row numbers are measured in 11 px: 5.5 px a digit here, plus 30.
  it.each([
    [0, 56],
    [100, 56],
    [1_000_000, Math.ceil(7 * 5.5 + 30)],
    [123_456_789_012, Math.ceil(12 * 5.5 + 30)],
  ])('%d rows: %d px', (rows, want) => {
    expect(rownumWidth(rows)).toBe(want);
  });
});
