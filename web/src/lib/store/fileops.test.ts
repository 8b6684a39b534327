import { afterEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { Tab } from './tab.svelte';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

function setup() {
  const fake = new FakeServer()
    .on('GET', '/api/connections', () => json([]))
    .on('POST', '/api/files/rename', () => json({ ok: true }))
    .on('POST', '/api/files/delete', () => json({ ok: true }))
    .on('POST', '/api/files/copy', () => json({ ok: true }))
    .on('GET', '/api/files', () => json({ files: null }))
    .on('GET', '/api/schema/deps', () => json({ error: 'no snapshot' }, 404));
  setFetch(fake.fetch);
  const store = new AppStore();
  store.workspace = '/ws';
  const tab = new Tab({ sql: '', title: 'a.sql', filePath: 'q/a.sql', fileRoot: 'workspace', connectionId: null });
  store.tabs.list.push(tab);
  return { fake, store, tab };
}

describe('file actions', () => {
  it('sends a rename and keeps the open tabs and recent files in step', async () => {
    const { fake, store, tab } = setup();
    store.explorer.recentFiles = [{ root: 'workspace', path: 'q/a.sql', at: 1 }];
    await store.files.rename('q', 'r', 'workspace');
    expect(fake.requests.at(-1)).toMatchObject({ method: 'POST', path: '/api/files/rename', body: { from: 'q', to: 'r', root: 'workspace' } });
    expect([tab.filePath, store.explorer.recentFiles[0].path]).toEqual(['r/a.sql', 'r/a.sql']);
  });

  it('closes the tabs of what it deletes, and only once the server deleted it', async () => {
    const { fake, store } = setup();
    fake.on('POST', '/api/files/delete', () => json({ error: 'permission denied' }, 500));
    await expect(store.files.remove('q', 'workspace')).rejects.toThrow('permission denied');
    expect(store.tabs.list).toHaveLength(1);
    fake.on('POST', '/api/files/delete', () => json({ ok: true }));
    await store.files.remove('q', 'workspace');
    expect(store.tabs.list).toHaveLength(0);
  });

  it('answers an empty listing for none, and no dependencies when they cannot be read', async () => {
    const { store } = setup();
    expect(await store.files.list('**/*.sql', 'workspace')).toEqual({ files: [], truncated: false });
    expect(await store.files.deps('c1')).toBeNull();
  });

  it('pastes a copy under a free name, refuses a folder into itself, and moves a cut one', async () => {
    const { fake, store } = setup();
    await store.files.paste({ path: 'q/a.sql', isDir: false, cut: false }, 'q', 'workspace', (n) => n === 'a.sql');
    expect(fake.requests.at(-1)).toMatchObject({ path: '/api/files/copy', body: { from: 'q/a.sql', to: 'q/a copy.sql' } });
    const sent = fake.requests.length;
    await store.files.paste({ path: 'q', isDir: true, cut: true }, 'q/sub', 'workspace', () => false);
    expect([fake.requests.length, store.notify.toast?.message]).toEqual([sent, 'Cannot paste a folder into itself']);
    const stamp = store.explorer.fileStamps.workspace;
    await store.files.paste({ path: 'q/a.sql', isDir: false, cut: true }, '', 'workspace', () => false);
    expect(fake.requests.at(-1)).toMatchObject({ path: '/api/files/rename', body: { from: 'q/a.sql', to: 'a.sql' } });
    expect([store.tabs.list[0].filePath, store.explorer.fileStamps.workspace]).toEqual(['a.sql', stamp + 1]);
  });

  it('deletes only once the user agrees', async () => {
    const { fake, store } = setup();
    const asked = store.files.deleteAsked('q', true, 'workspace');
    expect(store.dialogs.confirmState?.message).toBe('Delete q and everything inside it? This cannot be undone.');
    store.dialogs.resolveConfirm(false);
    await asked;
    expect(fake.requests.some((r) => r.path === '/api/files/delete')).toBe(false);
    const agreed = store.files.deleteAsked('q', true, 'workspace');
    store.dialogs.resolveConfirm(true);
    await agreed;
    expect(store.tabs.list).toHaveLength(0);
  });
});
