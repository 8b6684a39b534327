// The plain logic behind the command palette, the quick pick and the
// application's context menu: filtering, item shapes and where an anchored
// picker goes. The editor module wires it to Monaco's quick input.

export interface PaletteEntry {
  label: string;
  run: () => void;
}

/** Entries whose label holds the typed text in any case: the editor's first, then the application's. */
export function filterPalette<T extends PaletteEntry>(editorEntries: readonly T[], appEntries: readonly T[], text: string): T[] {
  const needle = text.trim().toLowerCase();
  return [...editorEntries, ...appEntries].filter((e) => e.label.toLowerCase().includes(needle));
}

export type QuickPickItem = { id: string; label: string; description?: string } | { separator: string };

export type QuickPickRow =
  | { type: 'separator'; label: string }
  | { type: 'item'; id: string; label: string; description?: string };

export function quickPickRows(items: readonly QuickPickItem[]): QuickPickRow[] {
  return items.map((it) =>
    'separator' in it && typeof it.separator === 'string'
      ? { type: 'separator', label: it.separator }
      : { type: 'item', id: (it as { id: string }).id, label: (it as { label?: string }).label ?? '', description: (it as { description?: string }).description },
  );
}

export interface QuickPickAnchor {
  x: number;
  y: number;
  align?: 'above' | 'below';
  alignX?: 'left' | 'right';
}

// The widget is 600 px wide; 8 px of margin keep it off the window's edge.
const MARGIN = 8;
const WIDGET_WIDTH = 600;

/** The x of an anchored picker: its right edge for alignX "right", else its left edge, kept in the window. */
export function anchoredX(anchor: QuickPickAnchor, windowWidth: number): number {
  if (anchor.alignX === 'right') return Math.min(anchor.x, windowWidth - MARGIN);
  return Math.max(MARGIN, Math.min(anchor.x, windowWidth - WIDGET_WIDTH - 2 * MARGIN));
}

/** The classes an anchored picker carries. */
export function anchorClasses(anchor: QuickPickAnchor): string[] {
  const cls = ['qi-anchored'];
  if (anchor.align === 'above') cls.push('qi-above');
  if (anchor.alignX === 'right') cls.push('qi-right');
  return cls;
}

export type MenuItem = { label?: string; run?: () => void; checked?: boolean; separator?: false } | { separator: true };

export type MenuRow = { type: 'separator' } | { type: 'action'; id: string; label: string; checked?: boolean; run: () => void };

/** Menu items as rows: each non-separator becomes the enabled action "quelt.menu.<position>". */
export function menuRows(items: readonly MenuItem[]): MenuRow[] {
  return items.map((it, i) => {
    if (it.separator) return { type: 'separator' };
    const item = it as { label?: string; run?: () => void; checked?: boolean };
    const row: MenuRow = { type: 'action', id: `quelt.menu.${i}`, label: item.label ?? '', run: () => item.run?.() };
    if (typeof item.checked === 'boolean') row.checked = item.checked;
    return row;
  });
}
