// The texts a connection shows as: its URL form, display name, status and
// group, the row and tooltip lines of the Connections panel, the entries of
// the connection pickers and the status bar chip.

import type { ConnectionView } from '../api/types';
import { formatElapsed, pastTime } from '../format/text';

export type ConnGroup = 'saved' | 'shared' | 'env' | 'discovered';
export const GROUP_ORDER: ConnGroup[] = ['saved', 'shared', 'env', 'discovered'];
export const GROUP_LABELS: Record<ConnGroup, string> = {
  saved: 'Saved',
  shared: 'Shared',
  env: 'This session',
  discovered: 'Discovered',
};

type Conn = Pick<ConnectionView, 'name' | 'host' | 'port' | 'database' | 'user'> & Partial<ConnectionView>;

/** user@host:port/database, the port left out when it is 5432 or unset. */
export function urlForm(c: Conn): string {
  let s = c.user ? `${c.user}@` : '';
  s += c.host ?? '';
  if (c.port && c.port !== 5432) s += `:${c.port}`;
  if (c.database) s += `/${c.database}`;
  return s;
}

/** A found connection named "shop (.env)" for the database shop shows as shop. */
export function displayName(c: Conn): string {
  const name = c.name ?? '';
  if (c.origin && c.database && name.startsWith(`${c.database} (`) && name.endsWith(')')) return c.database;
  return name;
}

export function namesLead(c: Conn, display: unknown): boolean {
  return display !== 'url' && !!c.name;
}

/** The two lines of a row: the leading text and the other one. */
export function rowTexts(c: Conn, display: unknown): { lead: string; second: string } {
  if (namesLead(c, display)) return { lead: displayName(c), second: urlForm(c) };
  return { lead: urlForm(c), second: displayName(c) || 'unnamed' };
}

/** "15.8" from "PostgreSQL 15.8 on x86_64…"; "" when the text has none. */
export function serverVersionNumber(text: string | undefined): string {
  const m = /PostgreSQL ([0-9.]+)/.exec(text ?? '');
  return m ? m[1].replace(/\.$/, '') : '';
}

/** The version text up to " on " (the build platform). */
export function versionShort(text: string): string {
  const i = text.indexOf(' on ');
  return i < 0 ? text : text.slice(0, i);
}

export type ConnStatus = 'ok' | 'fail' | 'never';

export function connStatus(c: Partial<ConnectionView>): ConnStatus {
  if (c.lastFailed && (!c.lastConnected || c.lastFailed > c.lastConnected)) return 'fail';
  if (c.lastConnected) return 'ok';
  return 'never';
}

export function connGroup(c: Partial<ConnectionView>): ConnGroup {
  if (c.origin === 'shared') return 'shared';
  if (c.origin === 'env') return 'env';
  if (c.origin === 'discovered') return 'discovered';
  return 'saved';
}

/** Search over name, description, URL form, origin detail and ecosystem, case-insensitive. */
export function matchesSearch(c: Conn, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return [c.name, c.description, urlForm(c), c.originDetail, c.ecosystem].some(
    (t) => typeof t === 'string' && t.toLowerCase().includes(q),
  );
}

export function groupConnections<T extends Partial<ConnectionView>>(list: T[]): { key: ConnGroup; label: string; items: T[] }[] {
  return GROUP_ORDER.map((key) => ({ key, label: GROUP_LABELS[key], items: list.filter((c) => connGroup(c) === key) })).filter(
    (g) => g.items.length > 0,
  );
}

/** The badge of a row's foot line, with its title; null for a saved connection. */
export function originBadge(c: Partial<ConnectionView>): { text: string; title: string } | null {
  if (c.origin === 'env') return { text: 'env', title: `From ${c.originDetail ?? ''}` };
  if (c.origin === 'discovered')
    return { text: c.ecosystem || 'discovered', title: `Discovered in a ${c.ecosystem || 'project'} project file` };
  if (c.origin === 'shared') return { text: c.originDetail || 'team', title: 'Shared by your team; managed on the web portal' };
  return null;
}

export function footText(c: Partial<ConnectionView>, now = Date.now()): { text: string; failed: boolean } {
  const s = connStatus(c);
  if (s === 'fail') return { text: `failed ${pastTime(c.lastFailed!, now)}`, failed: true };
  if (s === 'ok') return { text: pastTime(c.lastConnected!, now), failed: false };
  return { text: 'not connected yet', failed: false };
}

export function rowTooltip(c: Partial<ConnectionView>, now = Date.now()): string {
  const lines: string[] = [];
  if (c.name) lines.push(c.name);
  if (c.description) lines.push(c.description);
  if ((c.origin === 'discovered' || c.origin === 'env') && c.originDetail) lines.push(`From ${c.originDetail}`);
  if (connStatus(c) === 'fail') lines.push(`Last attempt failed ${pastTime(c.lastFailed!, now)}`);
  if (c.lastConnected) {
    let l = `Last connected ${pastTime(c.lastConnected, now)}`;
    if (c.serverVersion) l += ` · ${c.serverVersion}`;
    if (c.connectCount) l += ` · connected ${c.connectCount}×`;
    lines.push(l);
  }
  lines.push('Click to edit');
  return lines.join('\n');
}

export interface PickerEntry {
  /** A header line, or a selectable entry. */
  kind: 'header' | 'separator' | 'item';
  id?: string;
  label: string;
  description?: string;
}

/** The entries of a connection picker: grouped under Saved, Shared, Discovered, This session. */
export function pickerEntries(list: ConnectionView[], currentId: string | null, display: unknown): PickerEntry[] {
  const out: PickerEntry[] = [];
  const order: ConnGroup[] = ['saved', 'shared', 'discovered', 'env'];
  for (const g of order) {
    const items = list.filter((c) => connGroup(c) === g);
    if (items.length === 0) continue;
    out.push({ kind: 'header', label: GROUP_LABELS[g] });
    for (const c of items) {
      const t = rowTexts(c, display);
      let description = t.second;
      if ((g === 'discovered' || g === 'shared') && c.originDetail) description += `  ·  ${c.originDetail}`;
      if (c.id === currentId) description += '  ·  current';
      out.push({ kind: 'item', id: c.id, label: t.lead, description });
    }
  }
  return out;
}

/** Time connected in the chip's short form. */
export function shortElapsed(ms: number): string {
  const m = Math.floor(Math.max(0, ms) / 60000);
  if (m < 1) return '<1m';
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h`;
  return `${Math.floor(h / 24)}d`;
}

export interface ChipInput {
  conn: ConnectionView | undefined;
  display: unknown;
  version?: string;
  sessionId: string | null;
  backendPid: number;
  connectedAt: number;
  now: number;
}

export function connectionChip(p: ChipInput): { text: string; title: string } {
  const c = p.conn;
  if (!c) return { text: 'no connection', title: 'No connection for this tab.\nClick to pick one.' };
  const head: string[] = [];
  if (namesLead(c, p.display)) head.push(displayName(c));
  head.push(urlForm(c));
  const v = serverVersionNumber(p.version ?? c.serverVersion);
  if (v) head.push(`v${v}`);
  const short = [...head];
  const long = [...head];
  if (p.sessionId) {
    short.push(`pid ${p.backendPid || '?'}`, shortElapsed(p.now - p.connectedAt));
    long.push(`pid ${p.backendPid || '?'}`, `connected ${formatElapsed(p.now - p.connectedAt)}`);
  } else {
    short.push('idle');
    long.push('idle: the tab connects on its first run');
  }
  return { text: short.join('  ·  '), title: `${long.join('  ·  ')}\nClick to change.` };
}
