import { afterEach, describe, expect, it, vi } from 'vitest';
import { BEACON_QUOTA, sendPageHideBeacons } from '../api/lifecycle';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { applySession, SessionSaver, sessionSaveDelay } from './session';

afterEach(() => {
  setFetch((i, init) => globalThis.fetch(i, init));
  vi.useRealTimers();
});

function loaded() {
  const fake = new FakeServer().on('POST', '/api/session', () => json({ ok: true }));
  setFetch(fake.fetch);
  const store = new AppStore();
  store.workspace = '/home/u/shop';
  store.sessionLoaded = true;
  return { fake, store };
}

describe('session document', () => {
  it('keeps a document too large for the beacon and saves it the ordinary way', async () => {
    const { fake, store } = loaded();
    store.newTab('x'.repeat(BEACON_QUOTA + 10), 'big', null);
    const saver = new SessionSaver(store);
    const beaconed: string[] = [];
    const out = sendPageHideBeacons(
      { sessionIds: ['s1'], logText: '', sessionDoc: saver.beaconBody() },
      (url) => (beaconed.push(url), true),
    );
    expect(out.session).toBe('too-large');
    expect(beaconed).toEqual(['/api/sessions/goodbye']);
    saver.keepForSave();
    await vi.waitFor(() => expect(fake.calls('POST', '/api/session')).toHaveLength(1));
    const doc = fake.calls('POST', '/api/session')[0].body as { tabs: { sql: string }[] };
    expect(doc.tabs[0].sql).toHaveLength(BEACON_QUOTA + 10);
    expect(saver.pending).toBe(false);
  });

  it('saves nothing before the stored document has loaded', async () => {
    const { fake, store } = loaded();
    store.sessionLoaded = false;
    const saver = new SessionSaver(store);
    expect(saver.beaconBody()).toBeNull();
    saver.keepForSave();
    await saver.flush();
    expect(fake.calls('POST', '/api/session')).toHaveLength(0);
  });

  it('debounces saves by session.saveDelay, clamped to 100..60000', async () => {
    vi.useFakeTimers();
    const { fake, store } = loaded();
    store.settings = { global: { 'session.saveDelay': '50' }, local: {}, globalPath: '', localPath: '' };
    expect(sessionSaveDelay(store)).toBe(100);
    const saver = new SessionSaver(store);
    saver.schedule();
    saver.schedule();
    await vi.advanceTimersByTimeAsync(99);
    expect(fake.calls('POST', '/api/session')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls('POST', '/api/session')).toHaveLength(1);
    store.settings = { global: { 'session.saveDelay': '' }, local: {}, globalPath: '', localPath: '' };
    expect(sessionSaveDelay(store)).toBeNull();
  });

  it('restores tabs and clamps the layout', () => {
    const store = new AppStore();
    store.connections = [{ id: 'c1', name: 'a', identity: 'i', host: 'h', port: 1, database: 'd', user: 'u', hasPassword: false, connected: false, paramsHash: 'p' }];
    applySession(store, {
      activeIndex: 1,
      tabs: [{ title: 'one', sql: 'select 1', connectionId: 'gone' }, { title: 'two', sql: 'select 2', connectionId: 'c1' }],
      ui: { sidebarWidth: 50, editorFraction: 0.99, sideTabOrder: ['files', 'files', 'nope'] },
    });
    expect(store.tabs.map((t) => [t.title, t.connectionId])).toEqual([['one', null], ['two', 'c1']]);
    expect(store.activeTab?.title).toBe('two');
    expect(store.sidebarWidth).toBe(180);
    expect(store.editorFraction).toBe(0.85);
    expect(store.sideTabOrder).toEqual(['files', 'connections', 'schema', 'snippets']);
  });
});
