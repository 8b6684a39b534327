import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppLog, LOG_MAX_ENTRIES, type LogApi } from './log.svelte';

class FakeLogServer implements LogApi {
  stored: unknown[] = [];
  appends: string[] = [];
  failNext = 0;
  clears = 0;
  async getEventLog() {
    return this.stored;
  }
  async appendEventLog(text: string) {
    if (this.failNext > 0) {
      this.failNext--;
      throw new Error('500 Internal Server Error');
    }
    this.appends.push(text);
    return { ok: true };
  }
  async clearEventLog() {
    this.clears++;
    return { ok: true };
  }
}

function setup(stored: unknown[] = []) {
  const server = new FakeLogServer();
  server.stored = stored;
  const log = new AppLog(server);
  log.hasWorkspace = () => true;
  return { server, log };
}

const lines = (server: FakeLogServer) => server.appends.join('').split('\n').filter(Boolean).map((l) => JSON.parse(l));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('log folding', () => {
  it('folds three equal errors into one entry and one repeat marker', async () => {
    const { server, log } = setup();
    await log.load();
    for (let i = 0; i < 3; i++) log.error('connection refused', { action: 'Testing shop', source: 'connection' });
    expect(log.entries).toHaveLength(1);
    expect(log.entries[0].count).toBe(3);
    expect(log.pending).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(500);
    const recs = lines(server);
    expect(recs).toHaveLength(2);
    expect(recs[0]).toMatchObject({ level: 'error', message: 'connection refused', action: 'Testing shop', source: 'connection' });
    expect(recs[1]).toEqual({ r: 2 });
  });

  it('does not fold entries that differ in their action', () => {
    const { log } = setup();
    log.error('boom', { action: 'Saving a' });
    log.error('boom', { action: 'Saving b' });
    expect(log.entries).toHaveLength(2);
  });

  it('brings a dismissed error back when it happens again', () => {
    const { log } = setup();
    log.error('boom');
    log.dismiss(0);
    expect(log.badge).toBe(0);
    log.error('boom');
    expect(log.entries[0].dismissed).toBe(false);
    expect(log.dismissedIds.size).toBe(0);
    expect(log.badge).toBe(1);
  });

  it('keeps the last 500 entries', () => {
    const { log } = setup();
    for (let i = 0; i <= LOG_MAX_ENTRIES; i++) log.info(`entry ${i}`);
    expect(log.entries).toHaveLength(LOG_MAX_ENTRIES);
    expect(log.entries[0].message).toBe('entry 1');
  });

  it('gives ids of the time and a sequence in base 36', () => {
    const { log } = setup();
    expect(log.newId(1_700_000_000_000)).toBe(`${(1_700_000_000_000).toString(36)}-0`);
    expect(log.newId(36)).toBe('10-1');
  });
});

describe('loading the stored log', () => {
  it('adds repeat markers to their entry and skips damaged records', async () => {
    const { log } = setup([
      { id: 'a', at: 1, level: 'error', message: 'one' },
      { r: 4 },
      { at: 2, level: 'warning', message: 'bad level' },
      'not an object',
      { id: 'b', at: 3, level: 'info', message: 'two', source: 7 },
    ]);
    await log.load();
    expect(log.entries.map((e) => [e.id, e.count ?? 1, e.source])).toEqual([
      ['a', 5, undefined],
      ['b', 1, undefined],
    ]);
    expect(log.entries[0].dismissed).toBe(false);
  });

  it('puts stored entries before the page’s own and drops ids already known', async () => {
    const { log, server } = setup();
    log.error('early');
    server.stored = [{ id: 'old', at: 1, level: 'error', message: 'stored' }, { id: log.entries[0].id, at: 2, level: 'error', message: 'early' }];
    await log.load();
    expect(log.entries.map((e) => e.message)).toEqual(['stored', 'early']);
  });

  it('applies the dismissals by time and by id', async () => {
    const { log } = setup([
      { id: 'a', at: 100, level: 'error', message: 'old' },
      { id: 'b', at: 300, level: 'error', message: 'by id' },
      { id: 'c', at: 400, level: 'error', message: 'open' },
    ]);
    log.restoreDismissals(200, ['b']);
    await log.load();
    expect(log.entries.map((e) => e.dismissed)).toEqual([true, true, false]);
  });

  it('stores nothing before the load and flushes what waited once it has loaded', async () => {
    const { log, server } = setup();
    log.error('before load');
    await vi.advanceTimersByTimeAsync(600);
    expect(server.appends).toHaveLength(0);
    await log.load();
    expect(lines(server).map((r) => r.message)).toEqual(['before load']);
  });

  it('stores nothing without a workspace', async () => {
    const { log, server } = setup();
    log.hasWorkspace = () => false;
    await log.load();
    log.error('x');
    await vi.advanceTimersByTimeAsync(600);
    expect(server.appends).toHaveLength(0);
    expect(log.unsentText()).toBe('');
  });
});

describe('flushing', () => {
  it('sends the lines of a failed flush before the newer ones', async () => {
    const { log, server } = setup();
    await log.load();
    server.failNext = 1;
    log.error('first');
    await vi.advanceTimersByTimeAsync(500);
    expect(server.appends).toHaveLength(0);
    log.error('second');
    await vi.advanceTimersByTimeAsync(500);
    expect(server.appends).toHaveLength(1);
    expect(lines(server).map((r) => r.message)).toEqual(['first', 'second']);
  });

  it('waits 500 ms after the last change', async () => {
    const { log, server } = setup();
    await log.load();
    log.info('a');
    await vi.advanceTimersByTimeAsync(400);
    log.info('b');
    await vi.advanceTimersByTimeAsync(400);
    expect(server.appends).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(server.appends).toHaveLength(1);
  });

  it('hands the queued lines to the beacon and forgets them once sent', async () => {
    const { log } = setup();
    await log.load();
    log.error('x');
    log.error('x');
    expect(log.unsentText().split('\n')).toHaveLength(3);
    log.beaconSent();
    expect(log.unsentText()).toBe('');
  });

  it('clears the page, the queue, the dismissals and the stored log', async () => {
    const { log, server } = setup();
    await log.load();
    log.error('x');
    log.dismissAll(5);
    log.clear();
    expect(log.entries).toEqual([]);
    expect(log.pending).toEqual([]);
    expect(log.dismissedBefore).toBe(0);
    expect(server.clears).toBe(1);
  });

  it('copies action, message and detail', () => {
    const { log } = setup();
    log.error('failed', { action: 'Saving a.sql', detail: 'disk full' });
    log.error('plain');
    expect(log.copyText(0)).toBe('Saving a.sql\nfailed\ndisk full');
    expect(log.copyText(1)).toBe('plain');
  });
});
