// The Messages grid's columns and cells.

import type { Message } from '../../store/results.svelte';
import { formatTimeOfDay } from '../../format/text';

export const MESSAGE_COLUMNS: [string, string][] = [
  ['time', 'Time'],
  ['level', 'Level'],
  ['code', 'Code'],
  ['message', 'Message'],
  ['detail', 'Detail'],
  ['hint', 'Hint'],
  ['location', 'Location'],
];
const KEYS = MESSAGE_COLUMNS.map(([k]) => k);
export const DEFAULT_MESSAGE_COLUMNS = ['time', 'level', 'message', 'location'];

/** The shown columns from the setting: known keys, no repeats; empty falls back to the default. */
export function messageColumns(setting: unknown): string[] {
  const out: string[] = [];
  for (const part of String(setting ?? '').split(',')) {
    const k = part.trim();
    if (KEYS.includes(k) && !out.includes(k)) out.push(k);
  }
  return out.length ? out : [...DEFAULT_MESSAGE_COLUMNS];
}

/** Checks or unchecks a column; the last shown column stays. */
export function toggleMessageColumn(shown: string[], key: string): string[] {
  if (shown.includes(key)) return shown.length > 1 ? shown.filter((k) => k !== key) : shown;
  const rank = KEYS.indexOf(key);
  const at = shown.findIndex((k) => KEYS.indexOf(k) > rank);
  const next = [...shown];
  next.splice(at < 0 ? next.length : at, 0, key);
  return next;
}

export function reorderColumns(shown: string[], col: string, target: string, before: boolean): string[] {
  const next = shown.filter((k) => k !== col);
  const t = next.indexOf(target);
  if (t < 0) return shown;
  next.splice(before ? t : t + 1, 0, col);
  return next;
}

export function messageCell(m: Message, key: string): string | null {
  switch (key) {
    case 'time':
      return formatTimeOfDay(m.at);
    case 'level':
      return m.kind === 'command' ? 'OK' : m.kind === 'error' ? 'ERROR' : (m.severity ?? '');
    case 'code':
      return m.code ?? '';
    case 'message':
      return m.position ? `${m.text} (at character ${m.position})` : m.text;
    case 'detail':
      return m.detail ?? '';
    case 'hint':
      return m.hint ?? '';
    case 'location':
      return m.where ?? '';
  }
  return '';
}

export function messageRowClass(m: Message | undefined): string {
  if (!m) return '';
  if (m.kind === 'error' || m.severity === 'ERROR' || m.severity === 'FATAL' || m.severity === 'PANIC') return 'error';
  if (m.severity === 'WARNING') return 'warning';
  if (m.kind === 'command') return 'muted';
  return '';
}
