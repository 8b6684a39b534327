import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../api/client';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { KEYRING_WAIT_MESSAGE, watchKeyringWait } from './keyring';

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
    const told: string[] = [];
    stop = watchKeyringWait((m) => told.push(m), 2000);

    await api.meta();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(0);

    const slow = api.listConnections();
    await vi.advanceTimersByTimeAsync(2600);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(1);
    expect(told).toEqual([KEYRING_WAIT_MESSAGE]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(2);
    expect(told).toHaveLength(1);

    waiting = false;
    await vi.advanceTimersByTimeAsync(2000);
    answer(json([]));
    await slow;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.calls('GET', '/api/keyring')).toHaveLength(3);
    expect(told).toHaveLength(1);
  });
});
