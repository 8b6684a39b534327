import { afterEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import type { ConnectionView } from '../api/types';
import { FakeServer, json, type Recorded } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { createEmptyFile, isDirtyFile, onFileDeleted, onFileRenamed, reloadIfUnchanged } from './files';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

const conn: ConnectionView = {
  id: '0123456789abcdef', name: 'shop', identity: '0123456789abcdef', host: 'h', port: 5432,
  database: 'shop', user: 'u', hasPassword: false, connected: false, paramsHash: 'p',
};

/** A workspace of files on the fake server: path to text, by root. */
function setup(files: Record<string, string> = {}) {
  const disk = new Map(Object.entries(files));
  const q = (r: Recorded) => new URL(r.path, 'http://x').searchParams;
  const k = (root: string | null | undefined, path: string) => `${root || 'workspace'}:${path}`;
  let reads = 0;
  // Files the listing leaves out, as a cut-off listing would.
  const hidden = new Set<string>();
  const fake = new FakeServer()
    .on('GET', '/api/files/read', async (r) => {
      reads++;
      await new Promise((res) => setTimeout(res, 5));
      const t = disk.get(k(q(r).get('root'), q(r).get('path')!));
      return t === undefined ? json({ error: 'no such file' }, 404) : json({ content: t });
    })
    .on('POST', '/api/files/write', (r) => {
      const b = r.body as { path: string; content: string; root: string };
      disk.set(k(b.root, b.path), b.content);
      return json({ ok: true });
    })
    .on('GET', '/api/files', () =>
      json({
        files: [...disk.keys()]
          .filter((x) => x.startsWith('scripts:') && !hidden.has(x))
          .map((x) => ({ path: x.slice(8), size: 0 })),
        truncated: hidden.size > 0,
      }),
    )
    .on('GET', '/api/settings', () => json({ global: {}, local: {}, globalPath: '/g', localPath: '/l' }))
    .on('DELETE', /^\/api\/sessions\//, () => json({ ok: true }))
    .on('POST', '/api/sessions', () => json({ sessionId: 's1', serverVersion: 'PostgreSQL 15', backendPid: 1 }))
    .on('GET', '/api/connections', () => json([conn]));
  setFetch(fake.fetch);
  const store = new AppStore();
  store.connections.list = [conn];
  store.workspace = '/ws';
  store.scriptsDir = '/g/scripts/ws';
  return { store, fake, disk, hidden, reads: () => reads };
}

const answerConfirm = (store: AppStore, value: boolean) =>
  new Promise<string>((resolve) => {
    const t = setInterval(() => {
      if (store.dialogs.confirmState) {
        clearInterval(t);
        const title = store.dialogs.confirmState.title;
        store.dialogs.resolveConfirm(value);
        resolve(title);
      }
    }, 1);
  });

describe('opening files', () => {
  it('opens the same file once when asked twice at the same time', async () => {
    const { store } = setup({ 'workspace:a.sql': 'select 1' });
    await Promise.all([store.files.open('a.sql'), store.files.open('a.sql')]);
    expect(store.tabs.list.map((t) => [t.title, t.filePath, t.savedSql])).toEqual([['a.sql', 'a.sql', 'select 1']]);
    expect(store.explorer.recentFiles.map((r) => [r.root, r.path])).toEqual([['workspace', 'a.sql']]);
  });

  it('takes the remembered connection, follows the schema browser for a vanished one, and stays detached', async () => {
    const { store } = setup({ 'workspace:a.sql': '', 'workspace:b.sql': '', 'workspace:c.sql': '', 'workspace:d.env': '' });
    store.explorer.fileConns = { 'workspace:a.sql': conn.id, 'workspace:b.sql': 'deleted0deleted0', 'workspace:c.sql': null, 'workspace:d.env': conn.id };
    for (const p of ['a.sql', 'b.sql', 'c.sql', 'd.env']) await store.files.open(p, { preview: false });
    expect(store.tabs.list.map((t) => [t.connectionId, t.detached])).toEqual([
      [conn.id, false],
      [null, false],
      [null, true],
      [null, false],
    ]);
  });

  it('remembers a file tab taken off its connection as detached, and opens it so again', async () => {
    const { store, fake } = setup({ 'workspace:a.sql': 'select 1' });
    await store.files.open('a.sql', { preview: false, connectionId: conn.id });
    const tab = store.tabs.list[0];
    await store.sessions.setConnection(tab, conn.id);
    expect(store.explorer.fileConns['workspace:a.sql']).toBe(conn.id);
    await store.sessions.detach(tab);
    expect([tab.connectionId, tab.sessionId, tab.detached]).toEqual([null, null, true]);
    expect(store.explorer.fileConns['workspace:a.sql']).toBeNull();
    expect(fake.requests.some((r) => r.method === 'DELETE' && r.path === '/api/sessions/s1')).toBe(true);
    store.tabs.list = [];
    await store.files.open('a.sql', { preview: false });
    expect([store.tabs.list[0].connectionId, store.tabs.list[0].detached]).toEqual([null, true]);
  });

  it('drops a file that cannot be read from the recent list', async () => {
    const { store } = setup();
    store.explorer.recentFiles = [{ root: 'workspace', path: 'gone.sql', at: 1 }];
    await store.files.open('gone.sql');
    expect(store.explorer.recentFiles).toEqual([]);
    expect(store.tabs.list).toEqual([]);
    expect(store.notify.log.entries.at(-1)?.message).toBe('no such file');
  });

  it('keeps a preview tab that was typed into when the next preview opens', async () => {
    const { store } = setup({ 'workspace:a.sql': 'a', 'workspace:b.sql': 'b' });
    await store.files.open('a.sql');
    store.tabs.list[0].sql = 'a changed';
    await store.files.open('b.sql');
    expect(store.tabs.list.map((t) => [t.filePath, t.preview])).toEqual([
      ['a.sql', false],
      ['b.sql', true],
    ]);
  });
});

describe('changes on disk', () => {
  it('a tab without unsaved text takes the new content; one with unsaved text keeps its own', async () => {
    const { store, disk } = setup({ 'workspace:a.sql': 'v1', 'workspace:b.sql': 'v1' });
    await store.files.open('a.sql', { preview: false });
    await store.files.open('b.sql', { preview: false });
    const [a, b] = store.tabs.list;
    b.sql = 'typed';
    disk.set('workspace:a.sql', 'v2');
    disk.set('workspace:b.sql', 'v2');
    await reloadIfUnchanged(store, a);
    await reloadIfUnchanged(store, b);
    expect([a.sql, a.savedSql, b.sql, b.savedSql]).toEqual(['v2', 'v2', 'typed', 'v1']);
  });
});

describe('saving', () => {
  it('saves by hand and reports it', async () => {
    const { store, disk } = setup({ 'workspace:a.sql': 'old' });
    await store.files.open('a.sql', { preview: false });
    store.tabs.active!.sql = 'new';
    expect(store.files.saveActive()).toBe(true);
    await new Promise((r) => setTimeout(r, 40));
    expect(disk.get('workspace:a.sql')).toBe('new');
    expect(isDirtyFile(store.tabs.active!)).toBe(false);
    expect(store.notify.toast?.message).toBe('Saved a.sql');
  });

  it('never overwrites a file changed on disk without asking', async () => {
    const { store, disk, fake } = setup({ 'workspace:a.sql': 'v1' });
    await store.files.open('a.sql', { preview: false });
    const tab = store.tabs.active!;
    tab.sql = 'mine';
    disk.set('workspace:a.sql', 'theirs');
    // Automatic: nothing written, the tab stays dirty, one notice.
    await store.files.autoSave();
    await store.files.autoSave();
    expect(disk.get('workspace:a.sql')).toBe('theirs');
    expect(isDirtyFile(tab)).toBe(true);
    expect(store.notify.log.entries.filter((e) => e.message.includes('changed on disk'))).toHaveLength(1);
    // By hand: asks; no keeps the file, yes overwrites it.
    store.files.saveActive();
    expect(await answerConfirm(store, false)).toBe('File changed on disk');
    await new Promise((r) => setTimeout(r, 20));
    expect(disk.get('workspace:a.sql')).toBe('theirs');
    store.files.saveActive();
    await answerConfirm(store, true);
    await new Promise((r) => setTimeout(r, 20));
    expect(disk.get('workspace:a.sql')).toBe('mine');
    expect(fake.calls('POST', '/api/files/write')).toHaveLength(1);
  });

  it('auto save writes the text of when it started; later typing keeps the tab dirty', async () => {
    const { store, disk } = setup({ 'workspace:a.sql': '' });
    await store.files.open('a.sql', { preview: false });
    const tab = store.tabs.active!;
    tab.sql = 'one';
    const p = store.files.autoSave();
    tab.sql = 'one two';
    await p;
    expect(disk.get('workspace:a.sql')).toBe('one');
    expect(tab.savedSql).toBe('one');
    expect(isDirtyFile(tab)).toBe(true);
  });

  it('does not auto save a settings file that does not parse', async () => {
    const { store, disk } = setup({ 'settings:global/settings.json': '{}\n' });
    await store.files.open('global/settings.json', { root: 'settings', preview: false });
    store.tabs.active!.sql = '{ "theme": ';
    await store.files.autoSave();
    expect(disk.get('settings:global/settings.json')).toBe('{}\n');
    store.tabs.active!.sql = '{ "theme": "light", }';
    await store.files.autoSave();
    expect(disk.get('settings:global/settings.json')).toBe('{ "theme": "light", }');
  });
});

describe('closing', () => {
  it('saves a dirty file tab before closing with auto save on', async () => {
    const { store, disk } = setup({ 'workspace:a.sql': '' });
    await store.files.open('a.sql', { preview: false });
    store.tabs.active!.sql = 'kept';
    await store.files.closeTabs([store.tabs.active!.id]);
    expect(disk.get('workspace:a.sql')).toBe('kept');
    expect(store.tabs.list).toEqual([]);
  });

  it('asks before dropping text it could not save, and keeps the tab on no', async () => {
    const { store, disk } = setup({ 'workspace:a.sql': 'v1' });
    await store.files.open('a.sql', { preview: false });
    const tab = store.tabs.active!;
    tab.sql = 'mine';
    disk.set('workspace:a.sql', 'theirs');
    const closing = store.files.closeTabs([tab.id]);
    expect(await answerConfirm(store, false)).toBe('Unsaved changes');
    await closing;
    expect(store.tabs.list).toEqual([tab]);
    const again = store.files.closeTabs([tab.id]);
    await answerConfirm(store, true);
    await again;
    expect(store.tabs.list).toEqual([]);
    expect(disk.get('workspace:a.sql')).toBe('theirs');
  });
});

describe('new files and scripts', () => {
  it('refuses to empty a file that exists, listed or not', async () => {
    const { disk } = setup({ 'workspace:hidden.txt': 'precious' });
    await expect(createEmptyFile('hidden.txt', 'workspace')).rejects.toThrow('a file with that name already exists');
    expect(disk.get('workspace:hidden.txt')).toBe('precious');
    await createEmptyFile('new.txt', 'workspace');
    expect(disk.get('workspace:new.txt')).toBe('');
  });

  it('names a new script after the first free number, case-insensitively', async () => {
    const { store, disk, fake } = setup({ 'scripts:Script1.sql': 'x', 'scripts:script3.sql': 'y' });
    await store.files.newScript(conn.id);
    expect(disk.get('scripts:script2.sql')).toBe('');
    expect(store.tabs.active?.filePath).toBe('script2.sql');
    expect(store.tabs.active?.fileRoot).toBe('scripts');
    expect(store.tabs.active?.preview).toBe(false);
    expect(store.tabs.active?.connectionId).toBe(conn.id);
    expect(store.explorer.fileStamps.scripts).toBe(1);
    // The folder's own scripts were listed, and the only file read is the new one (no probe that fails).
    expect(new URL(fake.calls('GET', /^\/api\/files\?/)[0].path, 'http://x').searchParams.get('glob')).toBe('script*.sql');
    const readPaths = fake.calls('GET', /^\/api\/files\/read\?/).map((r) => new URL(r.path, 'http://x').searchParams.get('path'));
    expect(readPaths).toEqual(['script2.sql']);
  });

  it('looks at the disk for a free name only when the listing was cut off', async () => {
    const { store, disk, hidden } = setup({ 'scripts:script1.sql': 'x', 'scripts:script2.sql': 'keep me' });
    hidden.add('scripts:script2.sql');
    await store.files.newScript(conn.id);
    expect(disk.get('scripts:script2.sql')).toBe('keep me');
    expect(disk.get('scripts:script3.sql')).toBe('');
    expect(store.tabs.active?.filePath).toBe('script3.sql');
  });
});

describe('renames and deletions', () => {
  it('moves the open tabs, remembered connections and recent entries of a renamed folder', async () => {
    const { store } = setup({ 'workspace:q/a.sql': '', 'workspace:qq.sql': '' });
    await store.files.open('q/a.sql', { preview: false });
    await store.files.open('qq.sql', { preview: false });
    store.explorer.fileConns = { 'workspace:q/a.sql': conn.id, 'workspace:qq.sql': conn.id, 'scripts:q/a.sql': null };
    onFileRenamed(store, 'q', 'r/s', 'workspace');
    expect(store.tabs.list.map((t) => [t.filePath, t.title])).toEqual([
      ['r/s/a.sql', 'a.sql'],
      ['qq.sql', 'qq.sql'],
    ]);
    expect(store.explorer.fileConns).toEqual({ 'workspace:r/s/a.sql': conn.id, 'workspace:qq.sql': conn.id, 'scripts:q/a.sql': null });
    expect(store.explorer.recentFiles.map((r) => r.path).sort()).toEqual(['qq.sql', 'r/s/a.sql']);
    onFileDeleted(store, 'r', 'workspace');
    expect(store.tabs.list.map((t) => t.filePath)).toEqual(['qq.sql']);
    expect(Object.keys(store.explorer.fileConns)).toEqual(['workspace:qq.sql', 'scripts:q/a.sql']);
  });
});
