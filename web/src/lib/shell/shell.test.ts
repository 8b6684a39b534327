import { describe, expect, it } from 'vitest';
import { AppStore } from '../store/app.svelte';
import { aboutDirRows } from './about';

describe('About dialog rows', () => {
  it.each([
    ['/opt/quelt', '/opt/quelt/config', '', [['Program & config', '/opt/quelt']]],
    ['/opt/quelt', '/opt/quelt-config', '/w', [['Program', '/opt/quelt'], ['Config', '/opt/quelt-config'], ['Workspace', '/w']]],
    ['', '/home/u/.config/quelt', '', [['Config', '/home/u/.config/quelt']]],
    ['C:\\Quelt', 'C:\\Quelt\\config', '', [['Program & config', 'C:\\Quelt']]],
  ])('exe %j, config %j, workspace %j', (exe, global, ws, want) => {
    expect(aboutDirRows(exe, global, ws).map((r) => [r.label, r.path])).toEqual(want);
  });
});

describe('side tab order', () => {
  it.each([
    ['files', 'connections', true, ['files', 'connections', 'schema', 'snippets']],
    ['connections', 'snippets', false, ['schema', 'files', 'snippets', 'connections']],
    ['schema', 'files', true, ['connections', 'schema', 'files', 'snippets']],
    ['schema', 'schema', true, ['connections', 'schema', 'files', 'snippets']],
  ] as const)('moves %s next to %s (before: %s)', (tab, target, before, want) => {
    const store = new AppStore();
    store.layout.moveSideTab(tab, target, before);
    expect(store.layout.sideTabOrder).toEqual(want);
  });
});

describe('tab tooltip', () => {
  const conn = (port: number) =>
    ({ id: 'c1', name: 'shop', host: 'db', port, database: 'shop', user: 'app' }) as unknown as import('../api/types').ConnectionView;
  it.each([
    ['no connection', undefined, null, 0, 'q.sql\nno connection'],
    ['before the first run, port 5432 left out', conn(5432), null, 0, 'q.sql\non app@db/shop, connects on first run'],
    ['with a session and another port', conn(5433), 's1', 4711, 'q.sql\non app@db:5433/shop, pg_backend_pid 4711'],
    ['with a session whose pid is unknown', conn(5432), 's1', 0, 'q.sql\non app@db/shop, pg_backend_pid ?'],
  ])('%s', async (_what, c, sid, pid, want) => {
    const { Tab } = await import('../store/tab.svelte');
    const { tabTooltip } = await import('./tabs');
    const t = new Tab({ title: 'q', filePath: 'q.sql' });
    t.sessionId = sid;
    t.backendPid = pid;
    expect(tabTooltip(t, c)).toBe(want);
  });
});
