// The client of the terminal routes: create, list, stream, feed, resize and
// close shells on the server's pseudo-terminals. Every call carries the
// terminal header the server's guard asks for.

import { readNdjson } from '../api/stream';
import { currentFetch, readJsonBody } from '../api/request';

const HEADERS = { 'Content-Type': 'application/json', 'X-Quelt-Terminal': '1' };

export class TerminalError extends Error {
  readonly status: number;
  constructor(message: string, status: number) {
    super(message);
    this.name = 'TerminalError';
    this.status = status;
  }
}

async function call<T>(url: string, init: RequestInit = {}): Promise<T> {
  const res = await currentFetch()(url, { ...init, headers: HEADERS });
  const body = await readJsonBody(res);
  if (!res.ok) {
    const msg = body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string' ? (body as { error: string }).error : '';
    throw new TerminalError(msg || `${res.status} ${res.statusText}`.trim(), res.status);
  }
  return body as T;
}

/** Standard base64 of the UTF-8 bytes of a text. */
export function encodeInput(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

/** The bytes of a standard base64 text. */
export function decodeOutput(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export interface AttachHandlers {
  ready(): void;
  data(bytes: Uint8Array): void;
  exit(code: number): void;
}

export interface TerminalInfo {
  id: string;
  shell: string;
}

export class TerminalClient {
  readonly id: string;
  readonly shell: string;
  private pending = '';
  private inFlight = false;
  private closed = false;

  constructor(id: string, shell: string) {
    this.id = id;
    this.shell = shell;
  }

  static async create(cols: number, rows: number): Promise<TerminalClient> {
    const r = await call<TerminalInfo>('/api/term', { method: 'POST', body: JSON.stringify({ cols, rows }) });
    return new TerminalClient(String(r?.id ?? ''), String(r?.shell ?? ''));
  }

  static async list(): Promise<TerminalInfo[]> {
    const r = await call<{ terminals?: TerminalInfo[] | null }>('/api/term');
    return Array.isArray(r?.terminals) ? r.terminals : [];
  }

  get isClosed(): boolean {
    return this.closed;
  }

  private url(rest = ''): string {
    return `/api/term/${encodeURIComponent(this.id)}${rest}`;
  }

  /**
   * Streams the terminal's output until the stream ends. Answers how it
   * ended: "exit" after an exit record (or a 410, as code -1), "ended" when
   * the server closed the stream without one (another page took the
   * terminal over, or the server shut down).
   */
  async attach(signal: AbortSignal, h: AttachHandlers): Promise<'exit' | 'ended'> {
    const res = await currentFetch()(this.url('/stream'), { headers: HEADERS, signal });
    if (res.status === 410) {
      h.exit(-1);
      return 'exit';
    }
    const type = res.headers.get('Content-Type') ?? '';
    if (!type.includes('ndjson')) throw new TerminalError(`unexpected terminal stream response ${res.status}`, res.status);
    let exited = false;
    if (!res.body) return 'ended';
    await readNdjson(res.body, (rec) => {
      const r = rec as { type?: string; d?: unknown; code?: unknown };
      if (r.type === 'ready') h.ready();
      else if (r.type === 'data' && typeof r.d === 'string' && r.d !== '') h.data(decodeOutput(r.d));
      else if (r.type === 'exit') {
        exited = true;
        h.exit(typeof r.code === 'number' ? r.code : 0);
      }
    });
    return exited ? 'exit' : 'ended';
  }

  /** Queues keystrokes; what is typed while a request is under way travels in the next one. */
  send(text: string): void {
    if (this.closed || text === '') return;
    this.pending += text;
    void this.flush();
  }

  private async flush(): Promise<void> {
    while (!this.inFlight && this.pending !== '' && !this.closed) {
      const data = this.pending;
      this.pending = '';
      this.inFlight = true;
      try {
        await call(this.url('/input'), { method: 'POST', body: JSON.stringify({ data: encodeInput(data) }) });
      } catch {
        // input to a gone terminal is lost; the stream reports the exit
      } finally {
        this.inFlight = false;
      }
    }
  }

  resize(cols: number, rows: number): void {
    if (this.closed) return;
    void call(this.url('/resize'), { method: 'POST', body: JSON.stringify({ cols, rows }) }).catch(() => {});
  }

  kill(): Promise<void> {
    this.closed = true;
    this.pending = '';
    return call(this.url(), { method: 'DELETE' }).then(
      () => {},
      () => {},
    );
  }
}

/** The wait before the n-th reattach in a row (0-based): 300 ms doubling up to 3 s. */
export function reattachDelay(attempt: number): number {
  return Math.min(3000, 300 * 2 ** Math.max(0, attempt));
}

/**
 * The line that moves the shell to a directory, or null for a directory
 * name holding control characters: typed into a shell, those would act as
 * line editing keys (Ctrl+C, Ctrl+U, a carriage return) and run the rest of
 * the name as a command.
 */
export function cdCommand(dir: string): string | null {
  if (/[\u0000-\u001f\u007f-\u009f]/.test(dir)) return null;
  return `cd '${dir.replace(/'/g, `'\\''`)}'\r`;
}

/** The text shown after the shell exited. */
export function exitText(code: number): string {
  return `Shell exited${code !== 0 ? ` (code ${code})` : ''}.`;
}
