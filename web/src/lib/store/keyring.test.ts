import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../api/client';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { Dialogs } from './dialogs.svelte';
import { KEYRING_WAIT_MESSAGE, watchKeyringWait } from './keyring';
import { Notifications } from './notify.svelte';

describe('watchKeyringWait', () => {
  let stop = () => {};
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    stop();
    vi.useRealTimers();
    setFetch((i, init) => globalThis.fetch(i, init));
  });

  it('tells once per wait while a slow call waits for the keyring, and asks nothing for quick calls', async () => {
    let waiting = true;
    let answer: (r: Response) => void = () => {};
    const fake = new FakeServer()
      .on('GET', '/api/keyring', () => json({ waiting }))
      .on('GET', '/api/meta', () => json({ version: 'v1' }))
      .on('GET', '/api/connections', () => new Promise<Response>((go) => (answer = go)));
    setFetch((i, init) => fake.fetch(i, init));
    const told: (string | null)[] = [];
    stop = watchKeyringWait((m) => told.push(m), 2000);

    await api.meta();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(0);

    const slow = api.listConnections();
    await vi.advanceTimersByTimeAsync(2600);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(1);
    expect(told).toEqual([KEYRING_WAIT_MESSAGE]);
    // The notice stays while the wait goes on, however long it takes.
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(11);
    expect(told).toEqual([KEYRING_WAIT_MESSAGE]);

    // The wait is over: the notice is taken back, once.
    waiting = false;
    await vi.advanceTimersByTimeAsync(2000);
    answer(json([]));
    await slow;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(12);
    expect(told).toEqual([KEYRING_WAIT_MESSAGE, null]);
  });

  it('keeps the notice on the page while the server waits, and takes it back when the wait ends', async () => {
    let waiting = true;
    let answer: (r: Response) => void = () => {};
    const fake = new FakeServer()
      .on('GET', '/api/keyring', () => json({ waiting }))
      .on('GET', '/api/connections', () => new Promise<Response>((go) => (answer = go)));
    setFetch((i, init) => fake.fetch(i, init));
    const notify = new Notifications(new Dialogs());
    stop = watchKeyringWait((m) => notify.setNotice(m), 2000);
    const slow = api.listConnections();
    await vi.advanceTimersByTimeAsync(2600);
    expect(notify.notice).toBe(KEYRING_WAIT_MESSAGE);
    // Longer than any toast stays.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(notify.notice).toBe(KEYRING_WAIT_MESSAGE);
    expect(notify.toast).toBeNull();
    waiting = false;
    await vi.advanceTimersByTimeAsync(2000);
    expect(notify.notice).toBeNull();
    answer(json([]));
    await slow;
    expect(notify.log.entries.filter((e) => e.message === KEYRING_WAIT_MESSAGE)).toHaveLength(1);
  });
});
