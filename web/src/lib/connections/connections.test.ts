import { describe, expect, it } from 'vitest';
import type { ConnectionView } from '../api/types';
import {
  duplicateSeed,
  editorMode,
  formFromConnection,
  isDirty,
  isValid,
  newConnectionForm,
  savePayload,
  saveTitle,
  testPlan,
} from './form';
import {
  connectionChip,
  connStatus,
  displayName,
  footText,
  groupConnections,
  matchesSearch,
  pickerEntries,
  rowTexts,
  serverVersionNumber,
  shortElapsed,
  urlForm,
} from './text';
import { connectionRowMenu, type RowMenuActions } from './menu';

const base: ConnectionView = {
  id: '0123456789abcdef',
  name: 'shop',
  identity: '0123456789abcdef',
  host: 'db.local',
  port: 5432,
  database: 'shop',
  user: 'app',
  hasPassword: true,
  connected: false,
  paramsHash: 'f'.repeat(64),
};
const conn = (over: Partial<ConnectionView> = {}): ConnectionView => ({ ...base, ...over });

describe('connection texts', () => {
  it('never reads a connect as a future time, whatever the clocks say', () => {
    const now = Date.UTC(2026, 0, 1, 12, 0, 0);
    for (const [at, want] of [
      [now + 10_000, 'just now'], // the server's clock ahead of the page's
      [now + 3_600_000, 'just now'],
      [now - 5_000, 'just now'],
      [now - 30_000, '30 seconds ago'],
      [now - 7_200_000, '2 hours ago'],
    ] as const) {
      expect(footText(conn({ lastConnected: at, connectCount: 1 }), now).text, String(at - now)).toBe(want);
    }
    expect(footText(conn({ lastFailed: now + 20_000, lastConnected: 0 }), now).text).toBe('failed just now');
  });

  it.each([
    [conn(), 'app@db.local/shop'],
    [conn({ port: 5433 }), 'app@db.local:5433/shop'],
    [conn({ user: '', database: '' }), 'db.local'],
  ])('URL form of %j', (c, want) => {
    expect(urlForm(c)).toBe(want);
  });

  it('shows a discovered "shop (.env)" as shop with its URL below', () => {
    const c = conn({ id: 'disc:.env#1', name: 'shop (.env)', origin: 'discovered', ecosystem: 'django' });
    expect(displayName(c)).toBe('shop');
    expect(rowTexts(c, 'name')).toEqual({ lead: 'shop', second: 'app@db.local/shop' });
    expect(rowTexts(c, 'url')).toEqual({ lead: 'app@db.local/shop', second: 'shop' });
    expect(displayName(conn({ name: 'shop (.env)' }))).toBe('shop (.env)');
    expect(rowTexts(conn({ name: '' }), 'name').second).toBe('unnamed');
    expect(editorMode(c)).toBe('meta');
  });

  it('finds connections by name, description, URL, origin detail and ecosystem', () => {
    const c = conn({ description: 'Nightly copy', origin: 'discovered', originDetail: 'config/.env', ecosystem: 'Rails' });
    for (const q of ['SHOP', 'nightly', 'db.local/', 'config/', 'rails']) expect(matchesSearch(c, q), q).toBe(true);
    expect(matchesSearch(c, 'django')).toBe(false);
  });

  it('tells the status from the last connect and failure', () => {
    expect(connStatus({})).toBe('never');
    expect(connStatus({ lastConnected: 10 })).toBe('ok');
    expect(connStatus({ lastConnected: 10, lastFailed: 20 })).toBe('fail');
    expect(connStatus({ lastConnected: 30, lastFailed: 20 })).toBe('ok');
    expect(connStatus({ lastFailed: 5 })).toBe('fail');
  });

  it('groups in the order Saved, Shared, This session, Discovered', () => {
    const list = [
      conn({ id: 'disc:a', origin: 'discovered' }),
      conn({ id: 'env', origin: 'env' }),
      conn({ id: 'shared:1', origin: 'shared' }),
      conn({ id: 'x' }),
    ];
    expect(groupConnections(list).map((g) => [g.label, g.items.map((c) => c.id)])).toEqual([
      ['Saved', ['x']],
      ['Shared', ['shared:1']],
      ['This session', ['env']],
      ['Discovered', ['disc:a']],
    ]);
    const picks = pickerEntries(list, 'env', 'name');
    expect(picks.filter((p) => p.kind === 'header').map((p) => p.label)).toEqual(['Saved', 'Shared', 'Discovered', 'This session']);
    expect(picks.find((p) => p.id === 'env')?.description).toBe('app@db.local/shop  ·  current');
  });

  it('reads the version number and the chip', () => {
    expect(serverVersionNumber('PostgreSQL 15.8 on x86_64-pc-linux-gnu')).toBe('15.8');
    expect(serverVersionNumber('')).toBe('');
    expect([0, 59_000, 60_000, 3_599_000, 7_200_000, 86_400_000 * 3].map(shortElapsed)).toEqual(['<1m', '<1m', '1m', '59m', '2h', '3d']);
    const chip = connectionChip({ conn: conn(), display: 'name', version: 'PostgreSQL 16.2 on x', sessionId: 's1', backendPid: 42, connectedAt: 0, now: 120_000 });
    expect(chip.text).toBe('shop  ·  app@db.local/shop  ·  v16.2  ·  pid 42  ·  2m');
    expect(chip.title).toBe('shop  ·  app@db.local/shop  ·  v16.2  ·  pid 42  ·  connected 2m 0s\nClick to change.');
    const idle = connectionChip({ conn: conn(), display: 'url', sessionId: null, backendPid: 0, connectedAt: 0, now: 0 });
    expect(idle.text).toBe('app@db.local/shop  ·  idle');
    expect(connectionChip({ conn: undefined, display: 'name', sessionId: null, backendPid: 0, connectedAt: 0, now: 0 }).text).toBe('no connection');
  });
});

describe('connection editor form', () => {
  it('starts a new connection on localhost:5432 as postgres', () => {
    const f = newConnectionForm();
    expect([f.host, f.port, f.user, f.sslMode, f.sshPort]).toEqual(['localhost', 5432, 'postgres', 'prefer', 22]);
    expect(editorMode(undefined)).toBe('full');
  });

  it('cannot save an unchanged form, and says what is missing', () => {
    const loaded = formFromConnection(conn());
    const f = { ...loaded };
    expect(isDirty(f, loaded)).toBe(false);
    expect(saveTitle(f, loaded, 'full')).toBe('No changes to save');
    f.database = ' ';
    expect(isValid(f, 'full')).toBe(false);
    expect(saveTitle(f, loaded, 'full')).toBe('Name, host, database and user are required');
    f.database = 'shop2';
    expect(saveTitle(f, loaded, 'full')).toBe('Save the connection');
    const meta = { ...loaded, name: '' };
    expect(saveTitle(meta, loaded, 'meta')).toBe('A name is required');
    expect(saveTitle({ ...loaded, description: 'x' }, loaded, 'meta')).toBe('Save the name and description');
  });

  it('lends stored secrets to a test of the unchanged target', () => {
    const loaded = formFromConnection(conn());
    const f = { ...loaded, color: '#7aa2f7', name: 'renamed' };
    const plan = testPlan(f, loaded, conn());
    expect(plan.ask).toEqual([]);
    expect(plan.body?.id).toBe(base.id);
    expect(plan.body).not.toHaveProperty('password');
  });

  it.each([
    ['host', { host: 'evil.example.com' }],
    ['port', { port: 6543 }],
    ['user', { user: 'postgres' }],
    ['database', { database: 'other' }],
    ['SSH switched on', { sshEnabled: true, sshHost: 'bastion' }],
  ])('asks for the password after a change of the %s, and lends nothing', (_n, change) => {
    const loaded = formFromConnection(conn());
    const f = { ...loaded, ...change };
    expect(testPlan(f, loaded, conn())).toEqual({ ask: ['password'] });
    const answered = testPlan(f, loaded, conn(), { password: 'typed' });
    expect(answered.body?.id).toBe('');
    expect(answered.body?.password).toBe('typed');
    const empty = testPlan(f, loaded, conn(), { password: '' });
    expect(empty.body?.id).toBe('');
    expect(empty.body).not.toHaveProperty('password');
  });

  it('asks for nothing when a changed target has no stored secret or one was typed', () => {
    const loaded = formFromConnection(conn({ hasPassword: false }));
    expect(testPlan({ ...loaded, host: 'x' }, loaded, conn({ hasPassword: false })).ask).toEqual([]);
    const typed = testPlan({ ...loaded, host: 'x', password: 'p' }, loaded, conn());
    expect(typed.body).toMatchObject({ id: '', password: 'p' });
  });

  it('treats a changed SSH host as a new target and asks for the SSH password too', () => {
    const stored = conn({ sshEnabled: true, sshHost: 'b1', sshUser: 'u', sshPort: 22, hasSshPassword: true });
    const loaded = formFromConnection(stored);
    expect(testPlan({ ...loaded, sshHost: 'b2' }, loaded, stored)).toEqual({ ask: ['password', 'sshPassword'] });
  });

  it('does not lend a password the user chose to clear', () => {
    const loaded = formFromConnection(conn());
    const f = { ...loaded, clearPassword: true };
    const plan = testPlan(f, loaded, conn());
    expect(plan.ask).toEqual([]);
    expect(plan.body?.id).toBe('');
    expect(savePayload(f)).toMatchObject({ id: base.id, clearPassword: true });
    expect(savePayload({ ...f, password: 'new' })).not.toHaveProperty('clearPassword');
    expect(savePayload(loaded)).not.toHaveProperty('password');
  });

  it('duplicates without id, origin or usage, with " (copy)"', () => {
    const d = duplicateSeed(conn({ origin: 'discovered', name: 'shop (.env)', lastConnected: 5, connectCount: 2, warnings: ['w'] }));
    expect(d.id).toBe('');
    expect(d.name).toBe('shop (copy)');
    expect(d).not.toHaveProperty('origin');
    expect(d).not.toHaveProperty('connectCount');
    expect(duplicateSeed(conn({ name: '' })).name).toBe('');
  });
});

describe('row menus', () => {
  const calls: string[] = [];
  const record = (name: string) => (c: ConnectionView) => void calls.push(`${name} ${c.id}`);
  const actions: RowMenuActions = {
    edit: record('edit'),
    test: record('test'),
    duplicate: record('duplicate'),
    browse: record('browse'),
    newScript: record('newScript'),
    disconnect: record('disconnect'),
    remove: record('remove'),
    unshare: record('unshare'),
    openSource: record('openSource'),
    promote: record('promote'),
  };
  const labels = (c: ConnectionView) => connectionRowMenu(c, actions).map((i) => (i.separator ? '---' : i.label));

  it.each([
    ['saved', conn(), ['Edit', 'Test', 'Duplicate', 'Connect schema browser', 'New script', '---', 'Delete']],
    ['shared', conn({ origin: 'shared' }), ['Test', 'Duplicate', 'Connect schema browser', 'New script', '---', 'Stop sharing']],
    [
      'discovered with a source file',
      conn({ origin: 'discovered', sourceFile: '.env' }),
      ['Edit title and/or description', 'Open connection local file', 'Copy to saved connection', 'Test', 'Connect schema browser', 'New script'],
    ],
    ['environment', conn({ origin: 'env' }), ['Edit title and/or description', 'Copy to saved connection', 'Test', 'Connect schema browser', 'New script']],
  ])('a %s connection offers its own entries in order', (_kind, c, expected) => {
    expect(labels(c)).toEqual(expected);
  });

  it('"New script" creates a script on the connection, not a bare tab', () => {
    calls.length = 0;
    const c = conn({ id: 'disc:.env#URL', origin: 'discovered' });
    connectionRowMenu(c, actions).find((i) => i.label === 'New script')!.run!();
    expect(calls).toEqual(['newScript disc:.env#URL']);
  });
});
