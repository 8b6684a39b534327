// The Log panel's entries and their persistence through the event-log
// routes. Every failure the user should see ends here.

import { api } from '../api/client';

export interface LogEntry {
  id: string;
  at: number;
  level: 'info' | 'error';
  message: string;
  source?: string;
  action?: string;
  detail?: string;
  count?: number;
  dismissed: boolean;
}

const MAX_ENTRIES = 500;
const FLUSH_MS = 500;

let idCounter = 0;
function newId(): string {
  idCounter++;
  return `${Date.now().toString(36)}-${idCounter.toString(36)}-${Math.random().toString(36).slice(2, 6)}`;
}

export class AppLog {
  entries = $state<LogEntry[]>([]);
  /** Record lines not yet stored on the server, in order. */
  private queue: string[] = [];
  private flushing = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** Called when an error entry should reveal the panel. */
  onError: (() => void) | null = null;
  /** Persisting is off until the stored log has loaded (and without a workspace). */
  persist = false;

  get undismissedErrors(): number {
    let n = 0;
    for (const e of this.entries) if (e.level === 'error' && !e.dismissed) n++;
    return n;
  }

  append(entry: Omit<LogEntry, 'id' | 'dismissed'> & { dismissed?: boolean }): void {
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
      if (entry.level === 'error') last.dismissed = false;
      this.enqueue(JSON.stringify({ r: 1 }));
      return;
    }
    const e: LogEntry = { ...entry, id: newId(), dismissed: entry.dismissed ?? entry.level === 'info' };
    this.entries.push(e);
    if (this.entries.length > MAX_ENTRIES) this.entries.splice(0, this.entries.length - MAX_ENTRIES);
    const rec: Record<string, unknown> = { id: e.id, at: e.at, level: e.level, message: e.message };
    if (e.source) rec.source = e.source;
    if (e.action) rec.action = e.action;
    if (e.detail) rec.detail = e.detail;
    this.enqueue(JSON.stringify(rec));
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
    if (e) e.dismissed = true;
  }

  dismissAll(): void {
    for (const e of this.entries) e.dismissed = true;
  }

  clear(): void {
    this.entries = [];
    this.queue = [];
    void api.clearEventLog().catch(() => {});
  }

  /** Loads the stored log; stored entries go before those logged so far. */
  async load(): Promise<void> {
    try {
      const recs = await api.getEventLog();
      const loaded: LogEntry[] = [];
      for (const r of Array.isArray(recs) ? recs : []) {
        if (!r || typeof r !== 'object') continue;
        const o = r as Record<string, unknown>;
        if (typeof o.r === 'number') {
          const prev = loaded[loaded.length - 1];
          if (prev) prev.count = (prev.count ?? 1) + o.r;
          continue;
        }
        if (typeof o.message !== 'string' || (o.level !== 'info' && o.level !== 'error') || typeof o.at !== 'number')
          continue;
        loaded.push({
          id: typeof o.id === 'string' ? o.id : newId(),
          at: o.at,
          level: o.level,
          message: o.message,
          source: typeof o.source === 'string' ? o.source : undefined,
          action: typeof o.action === 'string' ? o.action : undefined,
          detail: typeof o.detail === 'string' ? o.detail : undefined,
          dismissed: true,
        });
      }
      const known = new Set(this.entries.map((e) => e.id));
      const merged = [...loaded.filter((e) => !known.has(e.id)), ...this.entries];
      this.entries = merged.slice(-MAX_ENTRIES);
    } catch {
      // an unreadable log leaves the panel with what this page logged
    }
  }

  private enqueue(line: string): void {
    this.queue.push(line);
    this.schedule();
  }

  private schedule(): void {
    if (!this.persist) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, FLUSH_MS);
  }

  startPersisting(): void {
    this.persist = true;
    if (this.queue.length) this.schedule();
  }

  /** One flush at a time; failed lines stay queued before newer ones. */
  async flush(): Promise<void> {
    if (!this.persist || this.flushing || this.queue.length === 0) return;
    this.flushing = true;
    const batch = this.queue.splice(0, this.queue.length);
    try {
      await api.appendEventLog(batch.join('\n') + '\n');
    } catch {
      this.queue.unshift(...batch);
    } finally {
      this.flushing = false;
    }
    if (this.queue.length) this.schedule();
  }

  /** The unsent lines for the page-hide beacon (they stay queued until `beaconSent`). */
  unsentText(): string {
    return this.persist && this.queue.length ? this.queue.join('\n') + '\n' : '';
  }

  beaconSent(): void {
    this.queue = [];
  }
}
