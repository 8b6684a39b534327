import { flushSync } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setFetch } from '../api/request';
import { FakeServer, json, type Recorded } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { AUTO_SAVE_DELAY_MS } from './fileops.svelte';

let stop: (() => void) | null = null;

afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
  setFetch((i, init) => globalThis.fetch(i, init));
});

/** A store over a workspace of files on the fake server (path to text), its policies started. */
function setup(files: Record<string, string>) {
  const disk = new Map(Object.entries(files));
  const path = (r: Recorded) => new URL(r.path, 'http://x').searchParams.get('path')!;
  const fake = new FakeServer()
    .on('GET', '/api/files/read', (r) => {
      const t = disk.get(path(r));
      return t === undefined ? json({ error: 'no such file' }, 404) : json({ content: t });
    })
    .on('POST', '/api/files/write', (r) => {
      const b = r.body as { path: string; content: string };
      disk.set(b.path, b.content);
      return json({ ok: true });
    })
    .on('GET', '/api/settings', () => json({ global: {}, local: {}, globalPath: '/g', localPath: '/l' }))
    .on('GET', '/api/connections', () => json([]));
  setFetch(fake.fetch);
  const store = new AppStore();
  store.workspace = '/ws';
  return { store, fake, disk };
}

/** Lets the replies of the fake server settle, a bounded number of turns. */
async function settle(until: () => boolean = () => false): Promise<void> {
  for (let i = 0; i < 50 && !until(); i++) await new Promise((r) => setTimeout(r, 0));
}

describe('the store policies', () => {
  it('auto saves a second after the last change, once, and not when it is off', async () => {
    const { store, fake, disk } = setup({ 'a.sql': '' });
    await store.files.open('a.sql', { preview: false });
    store.sessionLoaded = true;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    stop = store.start();
    flushSync();
    const tab = store.tabs.active!;
    const writes = () => fake.calls('POST', '/api/files/write');

    tab.sql = 'one';
    flushSync();
    await vi.advanceTimersByTimeAsync(AUTO_SAVE_DELAY_MS - 1);
    tab.sql = 'one two';
    flushSync();
    await vi.advanceTimersByTimeAsync(AUTO_SAVE_DELAY_MS - 1);
    expect(writes()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    vi.useRealTimers();
    await settle(() => writes().length > 0 && !!tab.savedSql);
    expect(writes()).toHaveLength(1);
    expect(disk.get('a.sql')).toBe('one two');

    store.settings.scopes = { global: { 'files.autoSave': 'off' }, local: {}, globalPath: '/g', localPath: '/l' };
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    tab.sql = 'three';
    flushSync();
    await vi.advanceTimersByTimeAsync(AUTO_SAVE_DELAY_MS * 3);
    expect(writes()).toHaveLength(1);
  });

  it('reloads the active file tab from disk when the window comes back, until stopped', async () => {
    const { store, fake, disk } = setup({ 'a.sql': 'v1' });
    await store.files.open('a.sql', { preview: false });
    stop = store.start();
    flushSync();
    const tab = store.tabs.active!;
    const reads = () => fake.calls('GET', /^\/api\/files\/read\?/).length;
    await settle(() => reads() === 2);

    disk.set('a.sql', 'v2');
    window.dispatchEvent(new Event('focus'));
    await settle(() => tab.sql === 'v2');
    expect([tab.sql, tab.savedSql]).toEqual(['v2', 'v2']);

    // Unsaved text stays as typed.
    tab.sql = 'mine';
    disk.set('a.sql', 'v3');
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(tab.sql).toBe('mine');

    tab.sql = tab.savedSql!;
    stop();
    stop = null;
    const before = reads();
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(reads()).toBe(before);
    expect(tab.sql).toBe('v2');
  });

  it('keeps a preview tab once it is typed into', () => {
    const { store } = setup({});
    stop = store.start();
    const a = store.tabs.openPreview('select 1', 'a', null);
    flushSync();
    expect(a.preview).toBe(true);
    a.sql = 'select 2';
    flushSync();
    expect(a.preview).toBe(false);
    store.tabs.openPreview('select 3', 'b', null);
    expect(store.tabs.list.map((t) => t.title)).toEqual(['a', 'b']);
  });

  it('saves the session document after a change of what it holds, and names the window after the workspace', async () => {
    const { store, fake } = setup({});
    fake.on('POST', '/api/session', () => json({ ok: true }));
    store.workspace = '/home/u/shop/';
    store.sessionLoaded = true;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    stop = store.start();
    flushSync();
    expect(document.title).toBe('shop');
    const saves = () => fake.calls('POST', '/api/session');

    await vi.advanceTimersByTimeAsync(600);
    vi.useRealTimers();
    await settle(() => saves().length > 0);
    const before = saves().length;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    store.tabs.newTab('select 1', 'one', null);
    flushSync();
    await vi.advanceTimersByTimeAsync(599);
    expect(saves()).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    vi.useRealTimers();
    await settle(() => saves().length > before);
    expect(saves()).toHaveLength(before + 1);
    expect(JSON.stringify(saves().at(-1)!.body)).toContain('select 1');

    stop();
    stop = null;
    store.tabs.newTab('select 2', 'two', null);
    flushSync();
    await new Promise((r) => setTimeout(r, 700));
    expect(saves()).toHaveLength(before + 1);
    store.workspace = '';
    flushSync();
    expect(document.title).toBe('shop');
  });
});
