import { beforeAll, describe, expect, it, vi } from 'vitest';
import { autoWidths } from './layout';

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
