// Building export files and clipboard text from result rows.

import type { Column, Row } from '../../api/types';

export function csvField(v: string | null): string {
  if (v === null) return '';
  return /[",\r\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
}

export function buildCsv(columns: Column[], rows: Row[]): string {
  const lines = [columns.map((c) => csvField(c.name)).join(',')];
  for (const r of rows) lines.push(columns.map((_, i) => csvField(r[i] ?? null)).join(','));
  return lines.join('\r\n');
}

/**
 * Object keys for the JSON export. Two columns of one name (a join's two
 * "id" columns) would otherwise overwrite each other and lose a column, so
 * repeats are numbered: id, id_2, id_3.
 */
export function uniqueKeys(columns: Column[]): string[] {
  const used = new Set<string>();
  return columns.map((c) => {
    let key = c.name;
    for (let n = 2; used.has(key); n++) key = `${c.name}_${n}`;
    used.add(key);
    return key;
  });
}

export function buildJson(columns: Column[], rows: Row[]): string {
  const keys = uniqueKeys(columns);
  const objs = rows.map((r) => {
    const o: Record<string, string | null> = {};
    keys.forEach((k, i) => (o[k] = r[i] ?? null));
    return o;
  });
  return JSON.stringify(objs, null, 2);
}

export function buildTsv(rows: Row[], fromCol: number, toCol: number): string {
  return rows
    .map((r) => {
      const cells: string[] = [];
      for (let c = fromCol; c <= toCol; c++) cells.push(r[c] ?? '');
      return cells.join('\t');
    })
    .join('\n');
}
