import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../../api/errors';
import type { RowsPage } from '../../api/types';
import { BLOCK_ROWS, MAX_BLOCKS, StatementResult } from '../../store/results.svelte';
import { DownloadBody } from '../../api/download';
import { buildCsv, buildJson, buildTsv, CsvText, csvField, JsonText, tsvField } from './export';
import { BlockFetcher } from './fetcher';
import { blocksToFetch, columnSpan, computeWindow, evictBlocks, SCROLL_CAP, scrollTopToShow } from './virtual';

describe('computeWindow', () => {
  it('maps the bottom of a capped scroll range onto the last of 2,000,000 rows', () => {
    const rows = 2_000_000;
    const rh = 25;
    const V = 600;
    const top = computeWindow(rows, rh, V, 0);
    expect(top.shown).toBe(SCROLL_CAP);
    expect(top.scale).toBeGreaterThan(1);
    const end = computeWindow(rows, rh, V, SCROLL_CAP - V);
    expect(end.offset).toBe(rows * rh - V);
    expect(end.first + end.count).toBe(rows);
    // The last row's bottom edge sits at the viewport's bottom.
    const lastTop = end.topSpacer + (rows - 1 - end.first) * rh;
    expect(lastTop + rh).toBeCloseTo(SCROLL_CAP, 6);
    expect(end.topSpacer + end.count * rh + end.bottomSpacer).toBeCloseTo(SCROLL_CAP, 6);
  });

  it('is plain arithmetic below the cap', () => {
    const w = computeWindow(1000, 25, 500, 2500);
    expect(w).toMatchObject({ scale: 1, first: 80, count: 60, topSpacer: 2000 });
    expect(w.bottomSpacer).toBe(25000 - 2000 - 60 * 25);
  });
});

describe('scrollTopToShow', () => {
  // Where a row lands in the viewport once the grid scrolled to `st`.
  const placed = (rows: number, rh: number, V: number, st: number, r: number) => {
    const w = computeWindow(rows, rh, V, st);
    const y = w.topSpacer + (r - w.first) * rh - st;
    return { y, bottom: y + rh, rendered: r >= w.first && r < w.first + w.count };
  };

  it('brings every row wholly into view, below and above the cap', () => {
    for (const [rows, V] of [
      [1_000_000, 270],
      [2_000_000, 600],
      [1000, 500],
      [640_000, 333],
    ] as const) {
      const rh = 25;
      const scale = computeWindow(rows, rh, V, 0).scale;
      const maxTop = Math.min(rows * rh, SCROLL_CAP) - V;
      for (const [r, from] of [
        [rows - 1, 0],
        [rows - 7, 0],
        [Math.floor(rows / 2), 0],
        [0, maxTop],
        [3, maxTop],
        [Math.floor(rows / 3), maxTop],
      ]) {
        const st = scrollTopToShow(r, rh, V, scale, from, rows);
        expect(st).not.toBeNull();
        const at = Math.min(Math.max(0, st!), maxTop);
        const p = placed(rows, rh, V, at, r);
        expect(p.rendered, `row ${r} of ${rows}`).toBe(true);
        expect(p.y, `row ${r} of ${rows} top`).toBeGreaterThanOrEqual(-0.001);
        expect(p.bottom, `row ${r} of ${rows} bottom`).toBeLessThanOrEqual(V + 0.001);
        // Once in view it stays put.
        expect(scrollTopToShow(r, rh, V, scale, at, rows)).toBeNull();
      }
    }
  });

  it('puts the last row of a scaled range at the very end of the scroll bar', () => {
    const rows = 1_000_000, rh = 25, V = 270;
    const scale = computeWindow(rows, rh, V, 0).scale;
    expect(scrollTopToShow(rows - 1, rh, V, scale, 0, rows)).toBe(SCROLL_CAP - V);
  });

  it('gives column edges after the row numbers', () => {
    expect(columnSpan([100, 50, 80], 0, 56)).toEqual({ left: 56, right: 156 });
    expect(columnSpan([100, 50, 80], 2, 56)).toEqual({ left: 206, right: 286 });
  });
});

describe('blocks', () => {
  it('asks for the window blocks not loaded or loading', () => {
    expect(blocksToFetch(480, 60, new Set([0]), new Set())).toEqual([1]);
    expect(blocksToFetch(480, 60, new Set(), new Set([1]))).toEqual([0]);
  });

  it('never keeps more than 50 blocks and always keeps block 0 and the window', () => {
    const m = new Map<number, number>();
    for (let b = 0; b < 60; b++) m.set(b, b);
    const first = 55 * BLOCK_ROWS;
    evictBlocks(m, first, 60, 59);
    expect(m.size).toBe(MAX_BLOCKS);
    for (const b of [0, 54, 55, 56, 59]) expect(m.has(b)).toBe(true);
    expect(m.has(1)).toBe(false);
  });
});

describe('BlockFetcher', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function stmt(rowCount: number) {
    const st = new StatementResult(1, 'r1', [{ name: 'n', type: 'int4' }]);
    st.rowCount = rowCount;
    st.complete = true;
    return st;
  }

  it('coalesces a fast scroll into the blocks where it stopped', async () => {
    const st = stmt(1_000_000);
    const asked: number[] = [];
    const rows = async (_s: string, _r: string, offset: number, limit: number): Promise<RowsPage> => {
      asked.push(offset);
      return { offset, rows: Array.from({ length: limit }, (_, i) => [String(offset + i)]), rowCount: 1_000_000, complete: true };
    };
    const f = new BlockFetcher(st, () => 's1', rows);
    for (let first = 0; first < 500_000; first += 10_000) {
      f.update(first, 60);
      await vi.advanceTimersByTimeAsync(10);
    }
    f.update(999_940, 60);
    await vi.advanceTimersByTimeAsync(50);
    expect(asked).toEqual([999_500]);
    expect(st.row(999_999)).toEqual(['999999']);
  });

  it('marks the statement expired on result_expired', async () => {
    const st = stmt(2000);
    const f = new BlockFetcher(st, () => 's1', async () => {
      throw new ApiError('result expired; run the query again', 410, 'result_expired');
    });
    f.update(600, 40);
    await vi.advanceTimersByTimeAsync(60);
    expect(st.expired).toBe(true);
  });

  it('reads the rows of a copy: loaded ones as they are, each missing block once, none kept', async () => {
    const st = stmt(1200);
    st.blocks.set(0, Array.from({ length: BLOCK_ROWS }, (_, i) => [`loaded ${i}`]));
    const asked: number[] = [];
    const f = new BlockFetcher(st, () => 's1', async (_s, _r, offset, limit) => {
      asked.push(offset);
      return { offset, rows: Array.from({ length: Math.min(limit, 1200 - offset) }, (_, i) => [String(offset + i)]), rowCount: 1200, complete: true };
    });
    const rows = await f.readRows(BLOCK_ROWS - 2, 5000);
    expect(rows).toHaveLength(1200 - (BLOCK_ROWS - 2));
    expect(rows.slice(0, 3)).toEqual([[`loaded ${BLOCK_ROWS - 2}`], [`loaded ${BLOCK_ROWS - 1}`], [String(BLOCK_ROWS)]]);
    expect(rows.at(-1)).toEqual(['1199']);
    expect(asked).toEqual([BLOCK_ROWS, 2 * BLOCK_ROWS]);
    expect([...st.blocks.keys()]).toEqual([0]);
  });

  it('ends a copy at the first row it cannot read', async () => {
    const st = stmt(1200);
    st.blocks.set(0, [['a'], ['b']]);
    const f = new BlockFetcher(st, () => null, async () => {
      throw new Error('not asked without a session');
    });
    expect(await f.readRows(0, 10)).toEqual([['a'], ['b']]);
  });

  it('drops a reply that arrives after the grid was disposed', async () => {
    const st = stmt(2000);
    let release!: (p: RowsPage) => void;
    const f = new BlockFetcher(st, () => 's1', () => new Promise((r) => (release = r)));
    f.update(600, 40);
    await vi.advanceTimersByTimeAsync(60);
    f.dispose();
    release({ offset: 500, rows: [['x']], rowCount: 2000, complete: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(st.blocks.size).toBe(0);
  });
});

describe('export', () => {
  it('quotes a field with a comma, a quote and a line feed', () => {
    expect(csvField('a,"b"\nc')).toBe('"a,""b""\nc"');
    expect(buildCsv([{ name: 'x', type: 'text' }, { name: 'y', type: 'text' }], [['1', null]])).toBe('x,y\r\n1,');
  });

  it('tells an empty string from NULL, in the file and in copied text', () => {
    const cases: [string | null, string, string][] = [
      // value, CSV field, copied cell
      [null, '', ''],
      ['', '""', '""'],
      ['plain', 'plain', 'plain'],
      ['a\tb', 'a\tb', '"a\tb"'],
      ['two\nlines', '"two\nlines"', '"two\nlines"'],
      ['cr\rlf', '"cr\rlf"', '"cr\rlf"'],
      ['say "hi"', '"say ""hi"""', '"say ""hi"""'],
      ['a,b', '"a,b"', 'a,b'],
    ];
    for (const [v, csv, tsv] of cases) {
      expect(csvField(v)).toBe(csv);
      expect(tsvField(v)).toBe(tsv);
    }
    const cols = [{ name: 'a', type: 'text' }, { name: 'b', type: 'text' }];
    expect(buildCsv(cols, [['', null], [null, '']])).toBe('a,b\r\n"",\r\n,""');
    expect(buildTsv([['', null, 'x\ny'], [null, '', 'z']], 0, 2)).toBe('""\t\t"x\ny"\n\t""\tz');
  });

  it('keeps both of two columns with one name in JSON', () => {
    const cols = [{ name: 'id', type: 'int4' }, { name: 'id', type: 'int4' }];
    expect(JSON.parse(buildJson(cols, [['1', '2']]))).toEqual([{ id: '1', id_2: '2' }]);
  });

  const cols = [{ name: 'a', type: 'text' }, { name: '__proto__', type: 'text' }, { name: 'c,"d"', type: 'text' }];
  const rows = Array.from({ length: 7 }, (_, i) => [`v${i}`, i % 2 ? null : `line\r\n${i}`, `"q" \u2028 😀 \\`]);
  /** The text made in batches of n rows. */
  const inBatches = (text: CsvText | JsonText, n: number) => {
    let out = text.start();
    for (let i = 0; i < rows.length; i += n) out += text.rows(rows.slice(i, i + n));
    return out + text.end();
  };

  it('made in batches, the files are the files made at once', () => {
    const objs = rows.map((r) => Object.fromEntries([['a', r[0]], ['__proto__', r[1]], ['c,"d"', r[2]]]));
    for (const n of [1, 3, 7]) {
      expect(inBatches(new CsvText(cols), n)).toBe(buildCsv(cols, rows));
      expect(inBatches(new JsonText(cols), n)).toBe(JSON.stringify(objs, null, 2));
    }
    expect(buildJson(cols, [])).toBe('[]');
    expect(buildCsv(cols, [])).toBe('a,__proto__,"c,""d"""');
    expect(JSON.parse(buildJson(cols, rows))[0]).toEqual(objs[0]);
  });

  it('the download body carries the file name and the pieces as one content text', async () => {
    const body = new DownloadBody('quelt-result-1.json');
    const pieces = ['', 'a"b\\', '\r\n', '😀 \u2028 \u0000', 'x'.repeat(5 << 20), 'end'];
    for (const piece of pieces) body.add(piece);
    const sent = JSON.parse(await body.finish().text());
    expect(sent.filename).toBe('quelt-result-1.json');
    expect(sent.content).toBe(pieces.join(''));
  });
});
