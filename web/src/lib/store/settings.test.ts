import { afterEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import { TEMPLATE_TITLE } from '../settings/template';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

const paths = { globalPath: '/g/settings.json', localPath: '/w/.quelt/settings.json' };

/** A settings server whose scopes and global file text a test sets. */
function server(global: Record<string, unknown>, local: Record<string, unknown> = {}) {
  const st = { global, local, error: '', file: JSON.stringify(global) };
  const fake = new FakeServer()
    .on('GET', '/api/settings', () =>
      json(st.error ? { global: {}, local: {}, ...paths, error: st.error } : { global: st.global, local: st.local, ...paths }),
    )
    .on('POST', '/api/settings', (req) => {
      const b = req.body as { scope: 'global' | 'local'; key: string; value: unknown };
      const scope = st[b.scope];
      if (b.value === null) delete scope[b.key];
      else scope[b.key] = b.value;
      return json({ global: st.global, local: st.local, ...paths });
    })
    .on('GET', '/api/files/read', () => json({ content: st.file }))
    .on('POST', '/api/files/write', (req) => {
      st.file = (req.body as { content: string }).content;
      return json({ ok: true });
    });
  setFetch(fake.fetch);
  return { st, fake };
}

const errorsOf = (store: AppStore) => store.notify.log.entries.filter((e) => e.level === 'error');

describe('loading settings', () => {
  it('reports a bad value once per distinct issue, and the default applies', async () => {
    const { st } = server({ 'editor.fontSize': '14' });
    const store = new AppStore();
    await store.settings.reload();
    await store.settings.reload();
    expect(errorsOf(store)).toHaveLength(1);
    expect(errorsOf(store)[0]).toMatchObject({
      message: 'Some values in settings.json are not allowed and were ignored; their defaults apply',
      detail: 'editor.fontSize (global): must be a number',
      source: 'settings',
    });
    expect(store.settings.get('editor.fontSize')).toBe(13);
    st.global = { 'editor.fontSize': 'big' };
    await store.settings.reload();
    expect(errorsOf(store)).toHaveLength(1);
    st.global = { 'editor.fontSize': 14, 'messages.columns': 'time,oops' };
    await store.settings.reload();
    expect(errorsOf(store)).toHaveLength(2);
    expect(store.settings.get('editor.fontSize')).toBe(14);
  });

  it('keeps the last good scopes when the file does not parse', async () => {
    const { st } = server({ theme: 'light' });
    const store = new AppStore();
    await store.settings.reload();
    st.error = 'settings.json: invalid character';
    await store.settings.reload();
    expect(store.settings.theme).toBe('light');
    expect(errorsOf(store).at(-1)).toMatchObject({
      message: 'settings.json could not be parsed; the last good settings stay in effect',
      detail: 'settings.json: invalid character',
    });
  });

  it('logs where settings were loaded from after a file save, when clean', async () => {
    server({});
    const store = new AppStore();
    await store.settings.reload({ fromFile: 'local' });
    expect(store.notify.log.entries.at(-1)?.message).toBe('Settings loaded from /w/.quelt/settings.json');
  });
});

describe('the theme', () => {
  it('drops a local theme at start and moves a stored one into the global scope', async () => {
    const { st } = server({}, { theme: 'light' });
    const store = new AppStore();
    await store.settings.reload();
    expect(store.settings.theme).toBe('dark');
    const items: Record<string, string> = { 'quelt.theme': 'light' };
    const storage = { getItem: (k: string) => items[k] ?? null, removeItem: (k: string) => delete items[k] };
    await store.settings.migrateStoredTheme(storage);
    expect(st.local).toEqual({});
    expect(st.global).toEqual({ theme: 'light' });
    expect(items).toEqual({});
    expect(store.settings.theme).toBe('light');
  });

  it('leaves a global theme alone and still forgets the stored one', async () => {
    const { st } = server({ theme: 'dark' });
    const store = new AppStore();
    await store.settings.reload();
    const items: Record<string, string> = { 'quelt.theme': 'light' };
    await store.settings.migrateStoredTheme({ getItem: (k) => items[k] ?? null, removeItem: (k) => delete items[k] });
    expect(st.global).toEqual({ theme: 'dark' });
    expect(items).toEqual({});
  });

  it('sets the theme globally after removing a local one', async () => {
    const { st } = server({}, { theme: 'light' });
    const store = new AppStore();
    await store.settings.reload();
    await store.settings.setTheme('light');
    expect(st).toMatchObject({ global: { theme: 'light' }, local: {} });
  });
});

describe('the global settings template', () => {
  it('documents the file from its own members and keeps the store’s keys', async () => {
    const { st } = server({ theme: 'light', mcpHttpEnabled: true });
    st.file = '{\n  "theme": "light",\n  "mcpHttpEnabled": true, // on\n}\n';
    const store = new AppStore();
    await store.settings.reload();
    expect(errorsOf(store)).toHaveLength(0);
    await store.settings.ensureGlobalDocumented();
    expect(st.file).toContain(TEMPLATE_TITLE);
    expect(st.file).toContain('\n  "theme": "light",\n');
    expect(st.file).toContain('\n  "mcpHttpEnabled": true,\n');
    const before = st.file;
    await store.settings.ensureGlobalDocumented();
    expect(st.file).toBe(before);
  });

  it('never writes while the last settings reply carried an error', async () => {
    const { st, fake } = server({});
    st.error = 'settings.json: unexpected end';
    st.file = '{ "theme": "light", "aiModel": "x"';
    const store = new AppStore();
    await store.settings.reload();
    await store.settings.ensureGlobalDocumented();
    expect(fake.calls('POST', '/api/files/write')).toHaveLength(0);
    expect(st.file).toBe('{ "theme": "light", "aiModel": "x"');
  });

  it('never writes a file whose text does not parse, even after a clean reply', async () => {
    const { st, fake } = server({ theme: 'light' });
    const store = new AppStore();
    await store.settings.reload();
    st.file = '{ "theme": "light",, }';
    await store.settings.ensureGlobalDocumented();
    expect(fake.calls('POST', '/api/files/write')).toHaveLength(0);
  });
});
