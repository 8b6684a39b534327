// Page-lifecycle traffic: the keepalive of live tab sessions and the three
// page-hide beacons.

/**
 * Chromium refuses keepalive bodies (beacons included) once the bytes in
 * flight would pass 64 KiB, and says so only through sendBeacon's result.
 */
export const BEACON_QUOTA = 64 * 1024;
export const KEEPALIVE_MS = 30_000;

export type BeaconFn = (url: string, data: BodyInit) => boolean;
export type BeaconOutcome = 'none' | 'sent' | 'refused' | 'too-large';

export interface PageHidePayload {
  sessionIds: string[];
  /** Unsent Log lines (JSON Lines), '' for none. */
  logText: string;
  /** The session document's JSON, null when it may not be sent. */
  sessionDoc: string | null;
}

export interface PageHideOutcome {
  goodbye: BeaconOutcome;
  log: BeaconOutcome;
  session: BeaconOutcome;
}

const byteLength = (text: string) => new Blob([text]).size;

/**
 * Sends the beacons smallest-first: the goodbye (which closes the page's
 * database sessions) must not be starved by a large document, so it goes
 * first, then the log lines, then the session document. Each result is
 * checked; the caller keeps what was not sent.
 */
export function sendPageHideBeacons(p: PageHidePayload, beacon: BeaconFn): PageHideOutcome {
  let budget = BEACON_QUOTA;
  const send = (url: string, text: string, type?: string): BeaconOutcome => {
    const size = byteLength(text);
    if (size > budget) return 'too-large';
    let ok = false;
    try {
      ok = beacon(url, type ? new Blob([text], { type }) : text);
    } catch {
      ok = false;
    }
    if (ok) budget -= size;
    return ok ? 'sent' : 'refused';
  };
  const out: PageHideOutcome = { goodbye: 'none', log: 'none', session: 'none' };
  if (p.sessionIds.length > 0) out.goodbye = send('/api/sessions/goodbye', JSON.stringify({ ids: p.sessionIds }));
  if (p.logText !== '') out.log = send('/api/eventlog/append', p.logText, 'application/json');
  if (p.sessionDoc !== null) out.session = send('/api/session', p.sessionDoc, 'application/json');
  return out;
}

/**
 * Every 30 s, tells the server which tab sessions are still in use; the ids
 * it answers as dead are dropped from their tabs. Nothing is sent while no
 * tab has a session, and a failed keepalive is ignored.
 */
export function startKeepalive(
  liveIds: () => string[],
  send: (ids: string[]) => Promise<{ dead: string[] } | null>,
  dropDead: (ids: string[]) => void,
  intervalMs = KEEPALIVE_MS,
): { stop: () => void; tick: () => Promise<void> } {
  const tick = async () => {
    const ids = liveIds();
    if (ids.length === 0) return;
    try {
      const r = await send(ids);
      if (r && Array.isArray(r.dead) && r.dead.length) dropDead(r.dead);
    } catch {
      // the next beat tries again
    }
  };
  const timer = setInterval(() => void tick(), intervalMs);
  return { stop: () => clearInterval(timer), tick };
}
