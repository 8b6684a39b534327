import { afterEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import type { ConnectionView } from '../api/types';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { schemaSetting, setSchemaConnSetting } from './schema';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

const conn: ConnectionView = {
  id: '0123456789abcdef', name: 'shop', identity: '0123456789abcdef', host: 'h', port: 5432,
  database: 'shop', user: 'u', hasPassword: false, connected: false, paramsHash: 'p',
};

function setup(refresh: () => Response) {
  const fake = new FakeServer()
    .on('POST', '/api/schema/refresh', refresh)
    .on('GET', '/api/schema/status', () => json({ exists: false, changed: false }))
    .on('GET', '/api/settings', () => json({ global: {}, local: {}, globalPath: '', localPath: '' }));
  setFetch(fake.fetch);
  const store = new AppStore();
  store.connections.list = [conn];
  return { store, fake };
}

const unchanged = () => json({ exists: true, changed: false, generatedAt: 1000, checkedAt: 2000, checkDurationMs: 12, objectCount: 3, serverVersion: '15.4', dir: '/snap/x' });

describe('schema snapshot refresh', () => {
  it('logs nothing for an automatic check that found no change', async () => {
    const { store } = setup(unchanged);
    await store.snapshots.refresh(conn.id, { auto: true });
    expect(store.notify.log.entries).toEqual([]);
    expect(store.snapshots.info[conn.id]).toEqual({ generatedAt: 1000, durationMs: 0, checkedAt: 2000, checkDurationMs: 12, objectCount: 3, dir: '/snap/x' });
    expect(store.connections.serverVersions[conn.id]).toBe('PostgreSQL 15.4');
    expect(store.explorer.fileStamps.schema).toBe(1);
  });

  it('a manual check logs once and shows the up-to-date toast', async () => {
    const { store } = setup(unchanged);
    await store.snapshots.refresh(conn.id, { manual: true });
    expect(store.notify.log.entries.map((e) => e.message)).toEqual([
      'Schema unchanged for shop (checked in 12 ms); Shift+click Refresh to force a full rebuild',
    ]);
    expect(store.notify.toast?.message).toBe('Schema is up to date (shop); Shift+click Refresh to force a rebuild');
  });

  it('runs one refresh at a time and drops the others', async () => {
    let calls = 0;
    const { store } = setup(() => {
      calls++;
      return json({ exists: true, changed: true, objectCount: 1234, durationMs: 1500 });
    });
    await Promise.all([store.snapshots.refresh(conn.id), store.snapshots.refresh(conn.id, { force: true })]);
    expect(calls).toBe(1);
    expect(store.snapshots.building).toBe(false);
    expect(store.notify.log.entries.at(-1)?.message).toBe('Schema refreshed for shop: 1,234 objects in 1.50 s');
  });

  it('a failed start-up check is logged and opens the connection editor', async () => {
    const { store } = setup(() => json({ error: 'connection refused' }, 502));
    store.connections.startupPick = conn.id;
    await store.snapshots.ensure(conn.id);
    await store.snapshots.ensure(conn.id); // once per page
    const e = store.notify.log.entries.filter((x) => x.level === 'error');
    expect(e.map((x) => [x.message, x.action])).toEqual([['connection refused', 'Refreshing the schema for shop on startup']]);
    expect(store.connections.connectFix).toEqual({ conn: conn.id, error: 'connection refused' });
  });
});

describe('a failed schema refresh', () => {
  it('is remembered with its reason until a refresh succeeds', async () => {
    let fail = true;
    const { store } = setup(() => (fail ? json({ error: 'canceling statement due to lock timeout' }, 502) : unchanged()));
    await store.snapshots.refresh(conn.id, { auto: true });
    expect(store.snapshots.failed[conn.id]?.message).toBe('canceling statement due to lock timeout');
    // A second failure keeps it (the latest one).
    await store.snapshots.refresh(conn.id, { manual: true });
    expect(Object.keys(store.snapshots.failed)).toEqual([conn.id]);
    fail = false;
    await store.snapshots.refresh(conn.id, { auto: true });
    expect(store.snapshots.failed).toEqual({});
    expect(store.snapshots.info[conn.id]?.checkedAt).toBe(2000);
  });
});

describe('schema tabs', () => {
  it('opens read-only objects titled by type and keeps the text of a vanished one', async () => {
    let reply: unknown = { content: 'create table orders ();', changed: false, missing: false };
    const fake = new FakeServer()
      .on('GET', '/api/files/read', () => json({ content: 'create table orders (id int);' }))
      .on('POST', '/api/schema/refresh-object', () => json(reply));
    setFetch(fake.fetch);
    const store = new AppStore();
    store.connections.list = [conn];
    store.connections.activeId = conn.id;
    await store.files.open('public/tables/orders.sql', { root: 'schema' });
    const tab = store.tabs.active!;
    expect([tab.title, tab.fileRoot, tab.connectionId, tab.preview]).toEqual(['TABLE orders', 'schema', conn.id, true]);
    await new Promise((r) => setTimeout(r, 10));
    expect(tab.sql).toBe('create table orders ();');
    reply = { content: '', changed: false, missing: true };
    await store.snapshots.refreshTab(tab.id);
    expect(tab.sql).toBe('create table orders ();');
    expect(store.explorer.recentFiles).toEqual([]);
  });

  it('per-connection settings override the setting and vanish when empty', () => {
    const store = new AppStore();
    setSchemaConnSetting(store, conn.id, 'schema.autoRefresh', '5');
    expect(schemaSetting(store, 'schema.autoRefresh', conn.id)).toBe('5');
    expect(schemaSetting(store, 'schema.autoRefresh', 'other')).toBe('off');
    setSchemaConnSetting(store, conn.id, 'schema.autoRefresh', null);
    expect(store.explorer.schemaFiles.connSettingsByConn).toEqual({});
  });
});

describe('schema for completion', () => {
  const tree = [{ name: 'public', tables: [{ name: 'customers', columns: [{ name: 'id' }] }] }];

  it('reads the schema of a new tab through a session of its own and closes it again', async () => {
    const { store, fake } = setup(unchanged);
    fake
      .on('POST', '/api/sessions', () => json({ sessionId: 's9', serverVersion: 'PostgreSQL 15', backendPid: 1 }))
      .on('GET', /^\/api\/sessions\/s9\/schema$/, () => json(tree))
      .on('DELETE', /^\/api\/sessions\//, () => json({ ok: true }));
    const tab = store.tabs.newTab('', 'script1.sql', null); // a file tab: no session until it runs
    tab.connectionId = conn.id;
    await Promise.all([store.connections.ensureCompletionSchema(tab), store.connections.ensureCompletionSchema(tab)]);
    expect(store.connections.schemaCache[conn.id]).toEqual(tree);
    expect(fake.calls('POST', '/api/sessions').map((r) => r.body)).toEqual([
      { connectionId: conn.id, owner: 'schema', label: 'completion' },
    ]);
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls('DELETE', '/api/sessions/s9')).toHaveLength(1);
    expect(tab.sessionId).toBeFalsy();
    // Cached now: no second session.
    await store.connections.ensureCompletionSchema(tab);
    expect(fake.calls('POST', '/api/sessions')).toHaveLength(1);
  });

  it('uses a tab session when one is open', async () => {
    const { store, fake } = setup(unchanged);
    fake.on('GET', /^\/api\/sessions\/t1\/schema$/, () => json(tree));
    const open = store.tabs.newTab('', 'a', null);
    open.connectionId = conn.id;
    open.sessionId = 't1';
    const tab = store.tabs.newTab('', 'b', null);
    tab.connectionId = conn.id;
    await store.connections.ensureCompletionSchema(tab);
    expect(store.connections.schemaCache[conn.id]).toEqual(tree);
    expect(fake.calls('POST', '/api/sessions')).toHaveLength(0);
  });
});
