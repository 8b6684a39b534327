// Building export files and clipboard text from result rows.

import type { Column, Row } from '../../api/types';
import type { ExportText } from '../../store/run';

/**
 * One CSV field as PostgreSQL's own CSV writes it: NULL is nothing, an
 * empty string is "" (so the two read back apart), and a value holding a
 * quote, a comma or a line break is quoted with its quotes doubled.
 */
export function csvField(v: string | null): string {
  if (v === null) return '';
  return v === '' || /[",\r\n]/.test(v) ? quoted(v) : v;
}

function quoted(v: string): string {
  return `"${v.replace(/"/g, '""')}"`;
}

export function buildCsv(columns: Column[], rows: Row[]): string {
  const text = new CsvText(columns);
  return text.start() + text.rows(rows) + text.end();
}

/**
 * A CSV file written in pieces: the header line, then each batch of rows,
 * every line after the first starting with its CR LF, so that the pieces
 * joined are the whole file.
 */
export class CsvText implements ExportText {
  constructor(private readonly columns: Column[]) {}
  start(): string {
    return this.columns.map((c) => csvField(c.name)).join(',');
  }
  rows(rows: Row[]): string {
    let out = '';
    for (const r of rows) out += '\r\n' + this.columns.map((_, i) => csvField(r[i] ?? null)).join(',');
    return out;
  }
  end(): string {
    return '';
  }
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
  const text = new JsonText(columns);
  return text.start() + text.rows(rows) + text.end();
}

/**
 * A JSON export written in pieces: the array of row objects as
 * JSON.stringify(rows, null, 2) writes it, a batch of rows at a time, then
 * its end.
 */
export class JsonText implements ExportText {
  private readonly keys: string[];
  private count = 0;
  constructor(columns: Column[]) {
    this.keys = uniqueKeys(columns);
  }
  start(): string {
    return '';
  }
  rows(rows: Row[]): string {
    let out = '';
    for (const r of rows) {
      // No prototype: a column named __proto__ is a key like any other.
      const o: Record<string, string | null> = Object.create(null);
      this.keys.forEach((k, i) => (o[k] = r[i] ?? null));
      out += (this.count++ === 0 ? '[\n  ' : ',\n  ') + JSON.stringify(o, null, 2).replace(/\n/g, '\n  ');
    }
    return out;
  }
  end(): string {
    return this.count === 0 ? '[]' : '\n]';
  }
}

/**
 * One cell of copied text, as spreadsheets read tab-separated text: NULL is
 * nothing, an empty string is "", and a value holding a tab, a line break
 * or a quote is quoted with its quotes doubled, so that it stays one cell.
 */
export function tsvField(v: string | null): string {
  if (v === null) return '';
  return v === '' || /["\t\r\n]/.test(v) ? quoted(v) : v;
}

export function buildTsv(rows: Row[], fromCol: number, toCol: number): string {
  return rows
    .map((r) => {
      const cells: string[] = [];
      for (let c = fromCol; c <= toCol; c++) cells.push(tsvField(r[c] ?? null));
      return cells.join('\t');
    })
    .join('\n');
}
