import { afterEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import type { ConnectionView } from '../api/types';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

const saved: ConnectionView = {
  id: '0123456789abcdef',
  name: 'shop',
  identity: '0123456789abcdef',
  host: 'h',
  port: 5432,
  database: 'shop',
  user: 'u',
  hasPassword: true,
  connected: true,
  paramsHash: 'p',
};
const found: ConnectionView = { ...saved, id: 'disc:.env#1', name: 'shop (.env)', origin: 'discovered', originDetail: '.env' };

function setup() {
  let list = [saved, found];
  const fake = new FakeServer()
    .on('GET', '/api/connections', () => json(list))
    .on('DELETE', /^\/api\/connections\//, () => {
      list = list.filter((c) => c.id !== saved.id);
      return json({ ok: true });
    })
    .on('DELETE', /^\/api\/sessions\//, () => json({ ok: true }))
    .on('POST', /\/promote$/, () => {
      const p = { ...found, id: 'fedcba9876543210', name: 'shop', origin: undefined };
      list = [...list, p];
      return json(p);
    });
  setFetch(fake.fetch);
  const store = new AppStore();
  store.connections.list = [saved, found];
  return { fake, store };
}

describe('connection management', () => {
  it('keeps one editor tab per connection', () => {
    const { store } = setup();
    const a = store.connections.openEditor(saved.id);
    store.tabs.newTab('', 'q', null);
    const b = store.connections.openEditor(saved.id);
    expect(b).toBe(a);
    expect(store.tabs.activeId).toBe(a.id);
    expect(store.tabs.list.filter((t) => t.kind === 'connection')).toHaveLength(1);
    const fresh = store.connections.openEditor(null, { name: 'seeded' });
    expect([fresh.title, fresh.preview]).toEqual(['seeded', false]);
  });

  it('deletes after asking, and leaves the tabs open without the connection', async () => {
    const { store, fake } = setup();
    const tab = store.tabs.newTab('select 1', 'q', null);
    tab.connectionId = saved.id;
    tab.sessionId = 's1';
    store.connections.activeId = saved.id;
    const done = store.connections.remove(saved);
    expect(store.dialogs.confirmState?.message).toBe('"shop" and its saved credentials will be removed. Open tabs keep their content.');
    store.dialogs.resolveConfirm(true);
    expect(await done).toBe(true);
    expect(store.tabs.list).toContain(tab);
    expect([tab.connectionId, tab.sessionId, store.connections.activeId]).toEqual([null, null, null]);
    expect(fake.calls('DELETE', '/api/sessions/s1')).toHaveLength(1);
    expect(store.connections.list.map((c) => c.id)).toEqual([found.id]);
  });

  it('does nothing when the deletion is not confirmed', async () => {
    const { store, fake } = setup();
    const done = store.connections.remove(saved);
    store.dialogs.resolveConfirm(false);
    expect(await done).toBe(false);
    expect(fake.calls('DELETE', /^\/api\/connections\//)).toHaveLength(0);
  });

  it('promotes a discovered connection with a toast', async () => {
    const { store } = setup();
    const p = await store.connections.promote(found);
    expect(p?.id).toBe('fedcba9876543210');
    expect(store.notify.toast?.message).toBe('Saved to encrypted connections as "shop"');
    expect(store.connections.list).toHaveLength(3);
  });

  it('duplicates into a new editor seeded without id or origin', () => {
    const { store } = setup();
    const t = store.connections.duplicate(found);
    expect(t.title).toBe('shop (copy)');
    expect(t.connSeed).toMatchObject({ id: '', name: 'shop (copy)', host: 'h' });
    expect(t.connSeed).not.toHaveProperty('origin');
  });

  it('collapses and expands groups', () => {
    const { store } = setup();
    store.connections.toggleGroup('discovered');
    expect(store.connections.groupsCollapsed).toEqual(['discovered']);
    store.connections.toggleGroup('discovered');
    expect(store.connections.groupsCollapsed).toEqual([]);
  });
});

describe('a listing without the vault', () => {
  it('lists the connections that need none, says why the saved ones are missing, and asks again', async () => {
    const env: ConnectionView = { ...saved, id: 'env', name: 'from the command line', origin: 'env', originDetail: 'command line' };
    let locked = true;
    const fake = new FakeServer().on('GET', '/api/connections', () =>
      locked
        ? json({ error: 'secret service: the keyring that holds the vault key was not unlocked', code: 'saved_unavailable', connections: [env] }, 500)
        : json([saved, env]),
    );
    setFetch(fake.fetch);
    const store = new AppStore();
    await store.connections.reload();
    expect(store.connections.list.map((c) => c.id)).toEqual(['env']);
    expect(store.connections.savedUnavailable).toMatch(/not unlocked/);
    expect(store.notify.log.entries.filter((e) => e.level === 'error').map((e) => e.action)).toEqual(['Loading the saved connections']);
    locked = false;
    await store.connections.reload();
    expect(store.connections.list.map((c) => c.id)).toEqual([saved.id, 'env']);
    expect(store.connections.savedUnavailable).toBeNull();
  });

  it('keeps the list it had when the listing fails for another reason', async () => {
    setFetch(new FakeServer().on('GET', '/api/connections', () => json({ error: 'boom' }, 500)).fetch);
    const store = new AppStore();
    store.connections.list = [saved];
    await store.connections.reload();
    expect(store.connections.list).toEqual([saved]);
    expect(store.connections.savedUnavailable).toBeNull();
  });
});
