import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import { FakeServer, json, ndjson } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { SESSION_LOST_TX, SESSION_RECREATED } from './sessions';

const conn = (over: Record<string, unknown> = {}) => ({
  id: 'c1', name: 'shop', identity: 'i', host: 'h', port: 5432, database: 'shopdb', user: 'u',
  hasPassword: false, connected: false, paramsHash: 'p', ...over,
});

const selectRun = [
  { type: 'start', statement: 1, resultId: 'r1', columns: [{ name: 'n', type: 'int4' }] },
  { type: 'rows', resultId: 'r1', offset: 0, rows: [['1']] },
  { type: 'end', statement: 1, resultId: 'r1', rowCount: 1, totalRows: 1, rowsAffected: 1, commandTag: 'SELECT 1', durationMs: 3 },
  { type: 'done', txStatus: 'idle', sessionReset: false, backendPid: 11 },
];

let fake: FakeServer;
let sessions: number;

function setup(confirmWrites = false) {
  fake = new FakeServer();
  sessions = 0;
  fake
    .on('POST', '/api/sessions', () => json({ sessionId: `s${++sessions}`, serverVersion: 'PostgreSQL 15.4', backendPid: 10 }))
    .on('GET', '/api/connections', () => json([conn({ confirmWrites })]))
    .on('DELETE', /^\/api\/sessions\//, () => json({ ok: true }))
    .on('GET', /\/schema$/, () => json([]));
  setFetch(fake.fetch);
  const store = new AppStore();
  store.connections.list = [conn({ confirmWrites })];
  store.connections.activeId = 'c1';
  return store;
}

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

describe('run', () => {
  let store: AppStore;
  beforeEach(() => {
    store = setup();
  });

  it('streams a run into the tab result', async () => {
    fake.on('POST', '/api/sessions/s1/query', () => ndjson(selectRun));
    store.tabs.newTab('select 1');
    await store.runs.run();
    const tab = store.tabs.active!;
    expect(tab.error).toBeNull();
    expect(tab.result!.statements[0].row(0)).toEqual(['1']);
    expect(tab.result!.running).toBe(false);
    expect(tab.running).toBe(false);
    expect(tab.backendPid).toBe(11);
    expect(fake.calls('POST', '/api/sessions/s1/query')[0].body).toEqual({
      sql: 'select 1',
      spool: { maxRows: 1000000, maxBytes: 536870912 },
    });
  });

  it('sends nothing for an empty text', async () => {
    store.tabs.newTab('   ', 'q', null);
    store.tabs.active!.connectionId = 'c1';
    await store.runs.run('  ');
    expect(fake.calls('POST', /query$/)).toHaveLength(0);
  });

  it('creates one session for two concurrent callers', async () => {
    const tab = store.tabs.newTab('', 'q', null);
    tab.connectionId = 'c1';
    const [a, b] = await Promise.all([store.sessions.ensure(tab), store.sessions.ensure(tab)]);
    expect(a).toBe(b);
    expect(fake.calls('POST', '/api/sessions')).toHaveLength(1);
  });

  it('opens a session on the new connection when the tab switches while the first one is opening', async () => {
    const slow: (() => void)[] = [];
    fake.on('POST', '/api/sessions', async (req) => {
      const n = ++sessions;
      if ((req.body as { connectionId: string }).connectionId === 'c1') await new Promise<void>((r) => slow.push(r));
      return json({ sessionId: `s${n}`, serverVersion: 'PostgreSQL 15.4', backendPid: 10 });
    });
    store.connections.list = [conn(), conn({ id: 'c2', name: 'shop2' })];
    const tab = store.tabs.newTab('', 'q', null);
    tab.connectionId = 'c1';
    const first = store.sessions.ensure(tab).catch((e: Error) => e.message);
    await new Promise((r) => setTimeout(r, 0));
    const switched = store.sessions.setConnection(tab, 'c2');
    await switched;
    expect(tab.connectionId).toBe('c2');
    expect(tab.sessionId).toBe('s2');
    slow.forEach((r) => r());
    expect(await first).toBe('the tab changed while its session was opening');
    // The session that opened for the old connection is closed again.
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls('DELETE', '/api/sessions/s1')).toHaveLength(1);
    expect(tab.sessionId).toBe('s2');
    expect(store.notify.log.entries.filter((e) => e.level === 'error')).toHaveLength(0);
  });

  it('keeps one session when the tab switches away and back while the first one is opening', async () => {
    const slow: (() => void)[] = [];
    fake.on('POST', '/api/sessions', async () => {
      const n = ++sessions;
      if (n === 1) await new Promise<void>((r) => slow.push(r));
      return json({ sessionId: `s${n}`, serverVersion: 'PostgreSQL 15.4', backendPid: 10 });
    });
    store.connections.list = [conn(), conn({ id: 'c2', name: 'shop2' })];
    const tab = store.tabs.newTab('', 'q', null);
    tab.connectionId = 'c1';
    const first = store.sessions.ensure(tab).catch(() => null);
    await new Promise((r) => setTimeout(r, 0));
    await store.sessions.setConnection(tab, 'c2');
    await store.sessions.setConnection(tab, 'c1');
    slow.forEach((r) => r());
    await first;
    expect(tab.connectionId).toBe('c1');
    expect(tab.sessionId).toBe('s3');
    expect(fake.calls('DELETE', '/api/sessions/s1')).toHaveLength(1);
    expect(fake.calls('DELETE', '/api/sessions/s2')).toHaveLength(1);
  });

  it('retries once on a fresh session after session_expired when idle', async () => {
    fake
      .on('POST', '/api/sessions/s1/query', () => json({ error: 'session expired', code: 'session_expired' }, 410))
      .on('POST', '/api/sessions/s2/query', () => ndjson(selectRun));
    store.tabs.newTab('select 1');
    await Promise.resolve();
    store.tabs.active!.txStatus = 'idle';
    await store.runs.run();
    const tab = store.tabs.active!;
    expect(tab.error).toBeNull();
    expect(tab.sessionId).toBe('s2');
    expect(tab.result!.statements).toHaveLength(1);
    expect(store.notify.toast?.message).toBe(SESSION_RECREATED);
  });

  it('ends with the error on a second expiry', async () => {
    fake.on('POST', /\/api\/sessions\/s\d\/query/, () => json({ error: 'session expired', code: 'session_expired' }, 410));
    store.tabs.newTab('select 1');
    await store.runs.run();
    expect(store.tabs.active!.error).toBe('session expired');
    expect(fake.calls('POST', /query$/)).toHaveLength(2);
  });

  it('does not re-run when the lost session held an open transaction', async () => {
    fake.on('POST', '/api/sessions/s1/query', () => json({ error: 'session expired', code: 'session_expired' }, 410));
    const tab = store.tabs.newTab('insert into t values (1)');
    await store.sessions.ensure(tab);
    tab.txStatus = 'tx';
    await store.runs.run();
    expect(tab.error).toBe(SESSION_LOST_TX);
    expect(tab.result).toBeNull();
    expect(tab.sessionId).toBeNull();
    expect(fake.calls('POST', /query$/)).toHaveLength(1);
    expect(fake.calls('POST', '/api/sessions')).toHaveLength(1);
  });

  it('keeps the server txStatus of a failed run', async () => {
    fake.on('POST', '/api/sessions/s1/query', () => json({ error: 'boom', txStatus: 'failed', sessionReset: false }, 502));
    store.tabs.newTab('select 1');
    await store.runs.run();
    expect(store.tabs.active!.error).toBe('boom');
    expect(store.tabs.active!.txStatus).toBe('failed');
  });

  it('asks for what the server wants confirmed, runs nothing when refused and sends the answer', async () => {
    store = setup(true);
    fake.on('POST', /query$/, (req) =>
      (req.body as { confirmed?: string }).confirmed === 'unscoped'
        ? ndjson(selectRun)
        : json({ error: 'confirm', code: 'confirm_write', verdict: 'unscoped', statements: [{ statement: 2, text: 'delete from orders', verdict: 'unscoped' }] }, 409),
    );
    store.tabs.newTab('select 1; delete from orders');
    let focused = 0;
    store.editor = { focus: () => void focused++ } as unknown as NonNullable<typeof store.editor>;
    const running = store.runs.run();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(store.dialogs.confirmState?.title).toBe('Run unscoped write on shop');
    expect(store.dialogs.confirmState?.confirmLabel).toBe('Run it');
    store.dialogs.resolveConfirm(false);
    await running;
    expect(fake.calls('POST', /query$/)).toHaveLength(1);
    expect(store.tabs.active!.result).toBeNull();
    expect(store.tabs.active!.error).toBeNull();
    // Cancel gives the focus back to the editor.
    expect(focused).toBe(1);

    const again = store.runs.run();
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    store.dialogs.resolveConfirm(true);
    await again;
    expect(focused).toBe(1);
    const calls = fake.calls('POST', /query$/);
    expect(calls).toHaveLength(3);
    expect(calls[2].body).toMatchObject({ sql: 'select 1; delete from orders', confirmed: 'unscoped' });
    expect(store.tabs.active!.result!.statements[0].row(0)).toEqual(['1']);
  });

  it('reloads the schema when the run says it changed it', async () => {
    fake.on('POST', /query$/, () => ndjson([{ type: 'done', txStatus: 'idle', sessionReset: false, backendPid: 11, schemaChanged: true }]));
    store.tabs.newTab('create table t ()');
    await store.runs.run();
    const before = fake.calls('GET', /\/schema$/).length;
    fake.on('POST', /query$/, () => ndjson([{ type: 'done', txStatus: 'idle', sessionReset: false, backendPid: 11, schemaChanged: true }]));
    await store.runs.run('select 1 -- create');
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls('GET', /\/schema$/).length).toBe(before + 1);
    fake.on('POST', /query$/, () => ndjson(selectRun));
    await store.runs.run('select 1 -- create table');
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls('GET', /\/schema$/).length).toBe(before + 1);
  });
});

describe('mutate', () => {
  it('retries once when idle and refuses when a transaction was open', async () => {
    const store = setup();
    let n = 0;
    fake.on('POST', /\/mutate$/, (req) =>
      req.path.startsWith('/api/sessions/s1/') ? json({ error: 'session expired', code: 'session_expired' }, 410) : json({ rowsAffected: ++n }),
    );
    const tab = store.tabs.newTab('');
    await store.sessions.ensure(tab);
    const body = { schema: 'public', table: 't', type: 'delete' as const, where: [{ column: 'id', value: '1' }] };
    expect(await store.runs.mutate(body)).toBe(1);
    expect(tab.sessionId).toBe('s2');

    // Now lose s2 while inside a transaction.
    fake.on('POST', /\/mutate$/, () => json({ error: 'session expired', code: 'session_expired' }, 410));
    tab.txStatus = 'tx';
    await expect(store.runs.mutate(body)).rejects.toThrow(SESSION_LOST_TX);
  });
});

describe('explain', () => {
  it('sends only the statement under the cursor, asking when the server wants it confirmed', async () => {
    const store = setup(true);
    const tab = store.tabs.newTab('select 1; delete from orders where id = 3');
    const text = tab.sql;
    const at = text.indexOf('delete');
    let focused = 0;
    store.editor = {
      runText: () => ({ text, scope: 'all' }),
      getViewState: () => undefined,
      focus: () => void focused++,
      selectionOffsets: () => ({ start: at, end: at, cursor: at }),
      editCommand: () => false,
      toolbarCommand: () => {},
    };
    await store.runs.explain();
    expect(store.dialogs.planRequest).toEqual({ connectionId: 'c1', sql: 'delete from orders where id = 3' });

    fake.on('POST', '/api/ai/explain', (req) =>
      (req.body as { confirmed?: string }).confirmed === 'write'
        ? json({ plan: '[]' })
        : json({ error: 'confirm', code: 'confirm_write', verdict: 'write', statements: [] }, 409),
    );
    const ask = (verdict: 'write' | 'unscoped') => store.runs.confirmWrite('c1', verdict, 'explain');
    const p = store.runs.explainPlan('c1', 'delete from orders where id = 3', ask);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(store.dialogs.confirmState?.title).toBe('Explain write on shop');
    expect(store.dialogs.confirmState?.confirmLabel).toBe('Explain it');
    store.dialogs.resolveConfirm(true);
    expect(await p).toEqual({ plan: '[]' });
    expect(fake.calls('POST', '/api/ai/explain').map((c) => (c.body as { confirmed?: string }).confirmed)).toEqual([undefined, 'write']);

    const refused = store.runs.explainPlan('c1', 'delete from orders where id = 3', ask);
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    store.dialogs.resolveConfirm(false);
    expect(await refused).toBeNull();
    expect(fake.calls('POST', '/api/ai/explain')).toHaveLength(3);
    // Only the refusal gives the focus back to the editor.
    expect(focused).toBe(1);
  });

  it('refuses a selection of two statements', async () => {
    const store = setup();
    const tab = store.tabs.newTab('select 1; commit; drop table t');
    store.editor = {
      runText: () => ({ text: tab.sql, scope: 'selection' }),
      getViewState: () => undefined,
      focus: () => {},
      selectionOffsets: () => ({ start: 0, end: tab.sql.length, cursor: 0 }),
      editCommand: () => false,
      toolbarCommand: () => {},
    };
    await store.runs.explain();
    expect(store.dialogs.planRequest).toBeNull();
    expect(store.notify.log.entries.at(-1)?.message).toBe('Explain works on one statement: select just one');
  });
});

describe('dead sessions', () => {
  it('says when a session dropped by the keepalive held an open transaction', async () => {
    const store = setup();
    const a = store.tabs.newTab('', 'a');
    const b = store.tabs.newTab('', 'b');
    await store.sessions.ensure(a);
    await store.sessions.ensure(b);
    a.txStatus = 'tx';
    store.sessions.dropDead([a.sessionId!, b.sessionId!]);
    expect(a.sessionId).toBeNull();
    expect(b.sessionId).toBeNull();
    const errors = store.notify.log.entries.filter((e) => e.level === 'error').map((e) => e.message);
    expect(errors).toEqual(['The session of tab "a" and its open transaction were lost on the server']);
  });
});
