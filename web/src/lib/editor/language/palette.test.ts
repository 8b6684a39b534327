import { describe, expect, test, vi } from 'vitest';
import { anchorClasses, anchoredX, filterPalette, menuRows, quickPickRows } from './palette';

describe('command palette', () => {
  const entry = (label: string) => ({ label, run: vi.fn() });
  const editor = [entry('Quelt: Run query'), entry('Editor: Toggle Theme Preview')];
  const app = [entry('Change Theme'), entry('New Script'), entry('THEME: light')];

  test('the text theme keeps entries holding it in any case, editor entries first', () => {
    expect(filterPalette(editor, app, 'theme').map((e) => e.label)).toEqual(['Editor: Toggle Theme Preview', 'Change Theme', 'THEME: light']);
  });

  test('empty text lists everything, in order; blanks around the text do not count', () => {
    expect(filterPalette(editor, app, '').map((e) => e.label)).toEqual([...editor, ...app].map((e) => e.label));
    expect(filterPalette(editor, app, '  new ').map((e) => e.label)).toEqual(['New Script']);
    expect(filterPalette(editor, app, 'nothing like it')).toEqual([]);
  });
});

describe('anchored quick pick', () => {
  test.each([
    [{ x: 5, y: 0 }, 1200, 8],
    [{ x: 2000, y: 0 }, 1200, 584],
    [{ x: 300, y: 0 }, 1200, 300],
    [{ x: 2000, y: 0, alignX: 'right' as const }, 1200, 1192],
    [{ x: 700, y: 0, alignX: 'right' as const }, 1200, 700],
  ])('%o in a window %i wide is placed at %i', (anchor, width, x) => expect(anchoredX(anchor, width)).toBe(x));

  test('classes', () => {
    expect(anchorClasses({ x: 0, y: 0 })).toEqual(['qi-anchored']);
    expect(anchorClasses({ x: 0, y: 0, align: 'above', alignX: 'right' })).toEqual(['qi-anchored', 'qi-above', 'qi-right']);
  });

  test('separator items become separator rows', () => {
    expect(quickPickRows([{ separator: 'Recent' }, { id: 'a', label: 'A', description: 'first' }, { id: 'b', label: 'B' }])).toEqual([
      { type: 'separator', label: 'Recent' },
      { type: 'item', id: 'a', label: 'A', description: 'first' },
      { type: 'item', id: 'b', label: 'B', description: undefined },
    ]);
  });
});

describe('context menu rows', () => {
  test('actions are numbered by position, separators included; checked shows only when given', () => {
    const run = vi.fn();
    const rows = menuRows([{ label: 'Copy', run }, { separator: true }, { label: 'Wrap', run, checked: false }, { run }]);
    expect(rows.map((r) => (r.type === 'action' ? [r.id, r.label, r.checked] : ['sep']))).toEqual([
      ['quelt.menu.0', 'Copy', undefined],
      ['sep'],
      ['quelt.menu.2', 'Wrap', false],
      ['quelt.menu.3', '', undefined],
    ]);
    const first = rows[0];
    if (first.type === 'action') first.run();
    expect(run).toHaveBeenCalledOnce();
    expect('checked' in rows[0]).toBe(false);
  });
});
