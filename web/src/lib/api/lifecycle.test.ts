import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BEACON_QUOTA, sendPageHideBeacons, startKeepalive } from './lifecycle';

describe('page-hide beacons', () => {
  it('sends the goodbye first, then the log, then the session document', () => {
    const urls: string[] = [];
    const out = sendPageHideBeacons(
      { sessionIds: ['a', 'b'], logText: '{"id":"1"}\n', sessionDoc: '{"version":1}' },
      (url) => {
        urls.push(url);
        return true;
      },
    );
    expect(urls).toEqual(['/api/sessions/goodbye', '/api/eventlog/append', '/api/session']);
    expect(out).toEqual({ goodbye: 'sent', log: 'sent', session: 'sent' });
  });

  it('sends the log lines and the session document as JSON-typed blobs', () => {
    const types: Record<string, string> = {};
    sendPageHideBeacons({ sessionIds: [], logText: '{"id":"1"}\n', sessionDoc: '{"version":1}' }, (url, body) => {
      types[url] = body instanceof Blob ? body.type : typeof body;
      return true;
    });
    expect(types).toEqual({ '/api/eventlog/append': 'application/json', '/api/session': 'application/json' });
  });

  it('sends no goodbye without live sessions', () => {
    const urls: string[] = [];
    sendPageHideBeacons({ sessionIds: [], logText: '', sessionDoc: null }, (u) => (urls.push(u), true));
    expect(urls).toEqual([]);
  });

  it('keeps an oversized session document out of the beacon and reports it', () => {
    const urls: string[] = [];
    const big = JSON.stringify({ tabs: [{ sql: 'x'.repeat(BEACON_QUOTA) }] });
    const out = sendPageHideBeacons({ sessionIds: ['a'], logText: '', sessionDoc: big }, (u) => (urls.push(u), true));
    expect(urls).toEqual(['/api/sessions/goodbye']);
    expect(out.goodbye).toBe('sent');
    expect(out.session).toBe('too-large');
  });

  it('reports a beacon the browser refused', () => {
    const out = sendPageHideBeacons({ sessionIds: ['a'], logText: 'x\n', sessionDoc: '{}' }, (u) => u !== '/api/session');
    expect(out).toEqual({ goodbye: 'sent', log: 'sent', session: 'refused' });
  });
});

describe('keepalive', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('beats every 30 s with the live ids, drops the dead, and is silent without sessions', async () => {
    let ids: string[] = [];
    const sent: string[][] = [];
    const dropped: string[][] = [];
    const k = startKeepalive(
      () => ids,
      async (list) => {
        sent.push(list);
        return { dead: ['s1'] };
      },
      (d) => dropped.push(d),
    );
    await vi.advanceTimersByTimeAsync(30_000);
    expect(sent).toEqual([]);
    ids = ['s1', 's2'];
    await vi.advanceTimersByTimeAsync(29_999);
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent).toEqual([['s1', 's2']]);
    expect(dropped).toEqual([['s1']]);
    k.stop();
  });
});
