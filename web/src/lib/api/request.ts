import { errorFromReply } from './errors';

/** The fetch the client uses; tests replace it. */
export type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

let fetchImpl: FetchFn = (input, init) => globalThis.fetch(input, init);

export function setFetch(fn: FetchFn): void {
  fetchImpl = fn;
}

export function currentFetch(): FetchFn {
  return fetchImpl;
}

/** How long a call may wait for its answer before the slow-call hook hears of it. */
export const SLOW_CALL_MS = 2500;
let onSlowCall: (() => void) | null = null;

/** Sets the function called once for each call still unanswered after SLOW_CALL_MS (null: none). */
export function setSlowCallHook(fn: (() => void) | null): void {
  onSlowCall = fn;
}

/** Reads a reply body as JSON; an empty or unparsable body is null. */
export async function readJsonBody(res: Response): Promise<unknown> {
  let text: string;
  try {
    text = await res.text();
  } catch {
    return null;
  }
  if (text.trim() === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * One JSON call. Always sends Content-Type application/json (GET and DELETE
 * too); a non-2xx status throws an ApiError. No time-outs and no retries here:
 * the only retries are the ones the store makes after session_expired. With
 * `readAfter`, the body is read (and parsed) only once that has settled: a big
 * answer asked for early is then parsed when the page has time for it.
 */
export async function apiRequest<T = unknown>(url: string, options: RequestInit = {}, readAfter?: Promise<unknown>): Promise<T> {
  const init: RequestInit = { headers: { 'Content-Type': 'application/json' }, ...options };
  const slow = onSlowCall ? setTimeout(() => onSlowCall?.(), SLOW_CALL_MS) : null;
  let res: Response;
  try {
    res = await fetchImpl(url, init);
  } finally {
    if (slow) clearTimeout(slow);
  }
  if (readAfter) await readAfter.catch(() => undefined);
  const body = await readJsonBody(res);
  if (!res.ok) throw errorFromReply(res.status, res.statusText, body);
  return body as T;
}

export function postJson<T = unknown>(url: string, body: unknown): Promise<T> {
  return apiRequest<T>(url, { method: 'POST', body: JSON.stringify(body) });
}

/** Builds a query string, leaving out undefined values. */
export function query(params: Record<string, string | number | boolean | undefined | null>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null) continue;
    parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  }
  return parts.length ? `?${parts.join('&')}` : '';
}
