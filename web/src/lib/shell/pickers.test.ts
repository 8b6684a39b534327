import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from '../store/app.svelte';
import { SessionSaver } from '../store/session';
import { Tab } from '../store/tab.svelte';
import {
  appPaletteEntries,
  editorSettingItems,
  enumOptionItems,
  goToFileItems,
  openPickedFile,
  openRecentDir,
  positiveNumberIssue,
  recentDirItems,
  selectionItems,
} from './pickers';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

const NOW = 1_700_000_000_000;

describe('Open Recent', () => {
  it('lists the directories under a header, or says there are none', () => {
    expect(recentDirItems([])).toEqual([
      { id: '__none__', label: 'No recent directories yet', description: 'Directories you open in Quelt will show up here' },
    ]);
    expect(recentDirItems([{ path: '/w/shop', name: 'shop', lastOpenedAt: NOW - 3 * 3600_000 }], NOW)).toEqual([
      { separator: 'Recent directories' },
      { id: '/w/shop', label: 'shop', description: '3 hours ago  ·  /w/shop' },
    ]);
  });

  it('saves the session and waits for it before switching, then reloads', async () => {
    let release!: () => void;
    const order: string[] = [];
    const fake = new FakeServer().on('POST', '/api/session', async () => {
      order.push('save sent');
      await new Promise<void>((r) => (release = r));
      order.push('save answered');
      return json({ ok: true });
    });
    setFetch(fake.fetch);
    const store = new AppStore();
    store.workspace = '/w/old';
    store.sessionLoaded = true;
    const saver = new SessionSaver(store);
    const reload = vi.fn();
    const done = openRecentDir(store, '/w/new', {
      saveSession: () => saver.saveNow(),
      switchWorkspace: async (dir) => order.push(`switch ${dir}`),
      reload,
    });
    await vi.waitFor(() => expect(order).toEqual(['save sent']));
    release();
    expect(await done).toBe(true);
    expect(order).toEqual(['save sent', 'save answered', 'switch /w/new']);
    expect(store.sessionLoaded).toBe(false);
    expect(reload).toHaveBeenCalledOnce();
  });

  it('turns saving back on and reports the failure when the switch fails', async () => {
    const store = new AppStore();
    store.workspace = '/w/old';
    store.sessionLoaded = true;
    const reload = vi.fn();
    const ok = await openRecentDir(store, '/w/gone', {
      saveSession: async () => {},
      switchWorkspace: async () => {
        throw new ApiError('directory not found', 400);
      },
      reload,
    });
    expect(ok).toBe(false);
    expect(store.sessionLoaded).toBe(true);
    expect(reload).not.toHaveBeenCalled();
    expect(store.notify.log.entries.at(-1)?.message).toBe('directory not found');
  });

  it('does nothing for the empty-list entry or a dismissed picker', async () => {
    const store = new AppStore();
    store.sessionLoaded = true;
    const deps = { saveSession: vi.fn(async () => {}), switchWorkspace: vi.fn(async () => {}), reload: vi.fn() };
    expect(await openRecentDir(store, null, deps)).toBe(false);
    expect(await openRecentDir(store, '__none__', deps)).toBe(false);
    expect(deps.saveSession).not.toHaveBeenCalled();
    expect(store.sessionLoaded).toBe(true);
  });
});

describe('Go to File', () => {
  it('lists open file tabs (not settings files) and the recent files not open', () => {
    const store = new AppStore();
    const a = new Tab({ title: 'a.sql', filePath: 'reports/a.sql', sql: '' });
    const s = new Tab({ title: 'settings.json', filePath: 'global/settings.json', fileRoot: 'settings', sql: '' });
    const b = new Tab({ title: 'b.sql', filePath: 'b.sql', fileRoot: 'scripts', sql: '' });
    store.tabs.list = [a, s, b];
    store.tabs.activeId = b.id;
    store.explorer.recentFiles = [
      { root: 'scripts', path: 'b.sql', at: NOW - 1000 },
      { root: 'workspace', path: 'old/c.sql', at: NOW - 120_000 },
    ];
    expect(goToFileItems(store, NOW)).toEqual([
      { separator: 'Open' },
      { id: `tab:${a.id}`, label: 'a.sql', description: 'reports/a.sql' },
      { id: `tab:${b.id}`, label: 'b.sql', description: 'b.sql  ·  current' },
      { separator: 'Recent' },
      { id: 'recent:1', label: 'c.sql', description: '2 minutes ago  ·  old/c.sql' },
    ]);
  });

  it('says so when nothing is open or recent', () => {
    expect(goToFileItems(new AppStore(), NOW)).toEqual([
      { id: '__none__', label: 'No files open or recently opened yet', description: 'Files and scripts you open will show up here' },
    ]);
  });

  it('activates and pins an open tab', async () => {
    const store = new AppStore();
    const a = new Tab({ title: 'a.sql', filePath: 'a.sql', sql: '' });
    a.preview = true;
    store.tabs.list = [a, new Tab({ title: 'q' })];
    store.tabs.activeId = store.tabs.list[1].id;
    await openPickedFile(store, `tab:${a.id}`);
    expect(store.tabs.activeId).toBe(a.id);
    expect(a.preview).toBe(false);
  });
});

describe('selection commands and editor settings', () => {
  it('groups the selection commands by the editor command they run', () => {
    const items = selectionItems();
    expect(items.filter((i) => 'separator' in i)).toEqual([
      { separator: 'Select' },
      { separator: 'Occurrences' },
      { separator: 'Multiple cursors' },
    ]);
    expect(items).toContainEqual({ id: 'selectLine', label: 'Expand Line Selection' });
    expect(items).toContainEqual({ id: 'cursorLineEnds', label: 'Add Cursors to Line Ends' });
    expect(items.filter((i) => !('separator' in i))).toHaveLength(11);
  });

  it('offers every editor setting with its value, and marks the current option', () => {
    const store = new AppStore();
    const items = editorSettingItems(store);
    expect(items[0]).toEqual({ separator: 'Editor settings (saved for this directory)' });
    expect(items.slice(1).every((i) => 'id' in i && i.id.startsWith('editor.'))).toBe(true);
    expect(items).toContainEqual(expect.objectContaining({ id: 'editor.fontSize', description: '13' }));
    expect(enumOptionItems({ key: 'k', label: 'k', description: '', category: 'Editor', type: 'enum', default: 'a', options: ['a', 'b'] }, 'b')).toEqual([
      { id: 'a', label: 'a' },
      { id: 'b', label: 'b', description: 'current' },
    ]);
  });

  it.each([
    ['14', null],
    [' 2.5 ', null],
    ['0', 'Enter a positive number'],
    ['-3', 'Enter a positive number'],
    ['', 'Enter a positive number'],
    ['big', 'Enter a positive number'],
  ])('takes %j as a number: %s', (text, issue) => {
    expect(positiveNumberIssue(text)).toBe(issue);
  });
});

describe('palette entries', () => {
  it('name the shell commands with their key bindings', () => {
    const noop = () => {};
    const entries = appPaletteEntries(
      (k) => ({ 'keyboard.focusSidebar': 'Ctrl+0', 'keyboard.focusEditor': 'Ctrl+1', 'keyboard.togglePanel': 'Ctrl+J' })[k] ?? '',
      false,
      {
        openRecent: noop,
        goToFile: noop,
        editorSettings: noop,
        setTheme: noop,
        focusSidebar: noop,
        focusEditor: noop,
        focusResults: noop,
        focusPanel: noop,
        togglePanel: noop,
        shortcuts: noop,
      },
    );
    expect(entries.map((e) => e.label)).toEqual([
      'Quelt: Open Recent',
      'Quelt: Go to File',
      'Quelt: Editor settings (for this dir)',
      'Quelt: Color theme: Dark',
      'Quelt: Color theme: Light',
      'Quelt: Focus Sidebar (Ctrl+0)',
      'Quelt: Focus Editor (Ctrl+1)',
      'Quelt: Focus Results',
      'Quelt: Focus Panel',
      'Quelt: Toggle Bottom Panel (Ctrl+J)',
      'Quelt: Keyboard Shortcuts',
    ]);
  });
});
