// The Log panel's entries: every failure the user should see ends here, with
// info notices beside them. Consecutive repeats fold into a counter, both in
// the page and in the stored log (a {"r": n} line after an entry means it
// occurred n more times). The log is kept per workspace on the server as JSON
// Lines: new lines are queued and flushed 500 ms after the last change, and
// sent as a beacon when the page is hidden.

import { api } from '../api/client';

export interface LogEntry {
  id: string;
  at: number;
  level: 'info' | 'error';
  message: string;
  source?: string;
  action?: string;
  detail?: string;
  /** Repeats; absent means 1. */
  count?: number;
  dismissed: boolean;
}

export const LOG_MAX_ENTRIES = 500;
export const LOG_FLUSH_MS = 500;
/** Dismissed ids kept in the session document. */
export const LOG_DISMISSED_IDS_KEPT = 300;

export interface LogApi {
  getEventLog(): Promise<unknown[]>;
  appendEventLog(text: string): Promise<unknown>;
  clearEventLog(): Promise<unknown>;
}

const isRepeatLine = (line: string) => line.startsWith('{"r":');

export class AppLog {
  entries = $state<LogEntry[]>([]);
  /** Record lines not yet stored on the server, in order. */
  pending: string[] = [];
  loaded = $state(false);
  dismissedIds = new Set<string>();
  dismissedBefore = $state(0);
  seq = 0;

  /** Called when an error entry should reveal the panel. */
  onError: (() => void) | null = null;
  /** Whether a workspace is open (nothing is stored without one). */
  hasWorkspace: () => boolean = () => false;
  /** Changes that the session document holds (the dismissals). */
  dismissalsVersion = $state(0);

  private flushing = false;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private server: LogApi = api) {}

  /** Error entries not dismissed: the badge of the Log tab. */
  get badge(): number {
    let n = 0;
    for (const e of this.entries) if (e.level === 'error' && !e.dismissed) n++;
    return n;
  }

  /** The older name the status bar and panels read. */
  get undismissedErrors(): number {
    return this.badge;
  }

  newId(at: number): string {
    const id = `${at.toString(36)}-${this.seq.toString(36)}`;
    this.seq++;
    return id;
  }

  append(entry: Omit<LogEntry, 'id' | 'dismissed'> & { dismissed?: boolean }): void {
    const dismissed = entry.dismissed ?? entry.level === 'info';
    const last = this.entries[this.entries.length - 1];
    if (
      last &&
      last.level === entry.level &&
      last.message === entry.message &&
      last.detail === entry.detail &&
      last.action === entry.action
    ) {
      last.count = (last.count ?? 1) + 1;
      last.at = entry.at;
      if (entry.level === 'error' && !dismissed && last.dismissed) {
        last.dismissed = false;
        if (this.dismissedIds.delete(last.id)) this.dismissalsVersion++;
      }
      this.queueRepeat();
      return;
    }
    const e: LogEntry = {
      id: this.newId(entry.at),
      at: entry.at,
      level: entry.level,
      message: entry.message,
      dismissed,
    };
    if (entry.source) e.source = entry.source;
    if (entry.action) e.action = entry.action;
    if (entry.detail) e.detail = entry.detail;
    this.entries.push(e);
    if (this.entries.length > LOG_MAX_ENTRIES) this.entries.splice(0, this.entries.length - LOG_MAX_ENTRIES);
    this.pending.push(JSON.stringify(recordOf(e)));
    this.schedule();
  }

  private queueRepeat(): void {
    const lastLine = this.pending[this.pending.length - 1];
    if (lastLine !== undefined && isRepeatLine(lastLine)) {
      const n = (JSON.parse(lastLine) as { r: number }).r;
      this.pending[this.pending.length - 1] = JSON.stringify({ r: n + 1 });
    } else {
      this.pending.push(JSON.stringify({ r: 1 }));
    }
    this.schedule();
  }

  info(message: string, source?: string): void {
    this.append({ at: Date.now(), level: 'info', message, source });
  }

  error(message: string, opts: { detail?: string; source?: string; action?: string } = {}): void {
    this.append({ at: Date.now(), level: 'error', message, ...opts });
    this.onError?.();
  }

  dismiss(index: number): void {
    const e = this.entries[index];
    if (!e || e.level !== 'error' || e.dismissed) return;
    e.dismissed = true;
    this.dismissedIds.add(e.id);
    this.dismissalsVersion++;
  }

  dismissAll(now = Date.now()): void {
    this.dismissedBefore = now;
    this.dismissedIds.clear();
    for (const e of this.entries) e.dismissed = true;
    this.dismissalsVersion++;
  }

  /** Recomputes every entry's flag from the dismissal time and ids. */
  applyDismissals(): void {
    for (const e of this.entries) {
      e.dismissed = e.level === 'info' || e.at <= this.dismissedBefore || this.dismissedIds.has(e.id);
    }
  }

  /** Takes the dismissals a session document carried. */
  restoreDismissals(before: number | undefined, ids: string[] | undefined): void {
    if (typeof before === 'number' && Number.isFinite(before)) this.dismissedBefore = before;
    if (ids) this.dismissedIds = new Set(ids);
    this.applyDismissals();
  }

  /** The dismissed ids as the session document keeps them (the most recent 300). */
  dismissedIdList(): string[] {
    const all = [...this.dismissedIds];
    return all.slice(-LOG_DISMISSED_IDS_KEPT);
  }

  /** Empties the page's log and the stored one (the caller has asked first). */
  clear(): void {
    this.entries = [];
    this.pending = [];
    this.dismissedIds.clear();
    this.dismissedBefore = 0;
    this.dismissalsVersion++;
    void this.server.clearEventLog().catch(() => {});
  }

  /** The text Copy puts on the clipboard: action, message and detail, those present. */
  copyText(index: number): string {
    const e = this.entries[index];
    if (!e) return '';
    return [e.action, e.message, e.detail].filter((x) => !!x).join('\n');
  }

  /** Loads the stored log; stored entries go before those logged so far. */
  async load(): Promise<void> {
    try {
      const recs = await this.server.getEventLog();
      const loaded: LogEntry[] = [];
      for (const r of Array.isArray(recs) ? recs : []) {
        if (!r || typeof r !== 'object' || Array.isArray(r)) continue;
        const o = r as Record<string, unknown>;
        if ('r' in o) {
          const prev = loaded[loaded.length - 1];
          if (prev && typeof o.r === 'number' && Number.isFinite(o.r)) prev.count = (prev.count ?? 1) + o.r;
          continue;
        }
        if (typeof o.message !== 'string' || (o.level !== 'info' && o.level !== 'error') || typeof o.at !== 'number')
          continue;
        const e: LogEntry = {
          id: typeof o.id === 'string' ? o.id : this.newId(o.at),
          at: o.at,
          level: o.level,
          message: o.message,
          dismissed: true,
        };
        if (typeof o.source === 'string') e.source = o.source;
        if (typeof o.action === 'string') e.action = o.action;
        if (typeof o.detail === 'string') e.detail = o.detail;
        loaded.push(e);
      }
      const known = new Set(this.entries.map((e) => e.id));
      const merged = [...loaded.filter((e) => !known.has(e.id)), ...this.entries];
      this.entries = merged.slice(-LOG_MAX_ENTRIES);
      this.applyDismissals();
    } catch {
      // an unreadable log leaves the panel with what this page logged
    } finally {
      this.loaded = true;
    }
    await this.flush();
  }

  private mayStore(): boolean {
    return this.loaded && this.hasWorkspace() && this.pending.length > 0;
  }

  private schedule(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, LOG_FLUSH_MS);
  }

  /** One flush at a time; lines of a failed flush go back before newer ones. */
  async flush(): Promise<void> {
    if (this.flushing || !this.mayStore()) return;
    this.flushing = true;
    const batch = this.pending.splice(0, this.pending.length);
    let ok = false;
    try {
      await this.server.appendEventLog(batch.join('\n') + '\n');
      ok = true;
    } catch {
      this.pending.unshift(...batch);
    } finally {
      this.flushing = false;
    }
    // Lines logged while this flush was in flight had their timer swallowed.
    if (ok && this.pending.length > 0) this.schedule();
  }

  /** The unsent lines for the page-hide beacon ('' when nothing may be sent). */
  unsentText(): string {
    return this.mayStore() ? this.pending.join('\n') + '\n' : '';
  }

  /** The beacon carried the queued lines. */
  beaconSent(): void {
    this.pending = [];
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

function recordOf(e: LogEntry): Record<string, unknown> {
  const rec: Record<string, unknown> = { id: e.id, at: e.at, level: e.level, message: e.message };
  if (e.source) rec.source = e.source;
  if (e.action) rec.action = e.action;
  if (e.detail) rec.detail = e.detail;
  return rec;
}
