import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import { FakeServer, json, ndjsonChunks } from '../testing/fake-fetch';
import { cdCommand, decodeOutput, encodeInput, exitText, reattachDelay, TerminalClient } from './client';

let server: FakeServer;
const headersSeen: (string | null)[] = [];
beforeEach(() => {
  server = new FakeServer();
  headersSeen.length = 0;
  setFetch((input, init) => {
    headersSeen.push(new Headers(init?.headers).get('X-Quelt-Terminal'));
    return server.fetch(input, init);
  });
});
afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

const b64 = (s: string) => encodeInput(s);

describe('terminal stream', () => {
  it('reassembles records cut anywhere and decodes the output bytes', async () => {
    // "é" is two bytes; the chunk boundary falls inside a record.
    const lines = [{ type: 'ready' }, { type: 'data', d: b64('héllo ') }, { type: 'data', d: '' }, { type: 'data', d: b64('wörld') }, { type: 'exit', code: 3 }]
      .map((r) => JSON.stringify(r))
      .join('\n') + '\n';
    const cut = [lines.slice(0, 7), lines.slice(7, 40), lines.slice(40)];
    server.on('GET', '/api/term/t1/stream', () => ndjsonChunks(cut));
    const t = new TerminalClient('t1', 'bash');
    const seen: string[] = [];
    const bytes: number[] = [];
    const how = await t.attach(new AbortController().signal, {
      ready: () => seen.push('ready'),
      data: (b) => (seen.push('data'), bytes.push(...b)),
      exit: (c) => seen.push(`exit ${c}`),
    });
    expect(how).toBe('exit');
    expect(seen).toEqual(['ready', 'data', 'data', 'exit 3']);
    expect(new TextDecoder().decode(new Uint8Array(bytes))).toBe('héllo wörld');
    expect(headersSeen).toEqual(['1']);
  });

  it('answers a 410 as exit -1, a clean end as ended, and refuses a non-stream reply', async () => {
    server.on('GET', '/api/term/gone/stream', () => json({ code: 'term_expired', error: 'terminal expired' }, 410));
    server.on('GET', '/api/term/t2/stream', () => ndjsonChunks(['{"type":"ready"}\n']));
    server.on('GET', '/api/term/t3/stream', () => json({ error: 'nope' }, 500));
    const codes: number[] = [];
    const h = { ready() {}, data() {}, exit: (c: number) => codes.push(c) };
    const sig = new AbortController().signal;
    expect(await new TerminalClient('gone', '').attach(sig, h)).toBe('exit');
    expect(codes).toEqual([-1]);
    expect(await new TerminalClient('t2', '').attach(sig, h)).toBe('ended');
    await expect(new TerminalClient('t3', '').attach(sig, h)).rejects.toThrow('unexpected terminal stream response 500');
  });
});

describe('terminal requests', () => {
  it('creates, lists and reports the server error text', async () => {
    server.on('POST', '/api/term', () => json({ id: 'abc', shell: '/bin/zsh' }));
    server.on('GET', '/api/term', () => json({ terminals: null }));
    const t = await TerminalClient.create(120, 30);
    expect([t.id, t.shell]).toEqual(['abc', '/bin/zsh']);
    expect(server.calls('POST', '/api/term')[0].body).toEqual({ cols: 120, rows: 30 });
    expect(await TerminalClient.list()).toEqual([]);
    server.on('POST', '/api/term', () => json({ error: 'exec: "fish": not found' }, 500));
    await expect(TerminalClient.create(80, 24)).rejects.toThrow('exec: "fish": not found');
    server.on('POST', '/api/term', () => new Response('forbidden\n', { status: 403, statusText: 'Forbidden' }));
    await expect(TerminalClient.create(80, 24)).rejects.toThrow('403 Forbidden');
    expect(headersSeen.every((h) => h === '1')).toBe(true);
  });

  it('sends keystrokes typed during a slow input request together in the next one', async () => {
    let release: (() => void) | null = null;
    server.on('POST', '/api/term/t/input', () => new Promise<Response>((r) => (release = () => r(json({ ok: true })))));
    const t = new TerminalClient('t', 'bash');
    t.send('l');
    t.send('s');
    t.send('\r');
    await Promise.resolve();
    expect(server.calls('POST', '/api/term/t/input')).toHaveLength(1);
    release!();
    await new Promise((r) => setTimeout(r, 0));
    const sent = server.calls('POST', '/api/term/t/input').map((c) => atob((c.body as { data: string }).data));
    expect(sent).toEqual(['l', 's\r']);
    release!();
  });

  it('encodes input as UTF-8 and sends nothing once killed', async () => {
    server.on('POST', '/api/term/t/input', () => json({ ok: true }));
    server.on('DELETE', '/api/term/t', () => json({ ok: true }));
    server.on('POST', '/api/term/t/resize', () => json({ error: 'terminal expired' }, 410));
    const t = new TerminalClient('t', 'bash');
    t.send('ü→');
    await new Promise((r) => setTimeout(r, 0));
    const d = (server.calls('POST', '/api/term/t/input')[0].body as { data: string }).data;
    expect(new TextDecoder().decode(decodeOutput(d))).toBe('ü→');
    t.resize(100, 40);
    await t.kill();
    t.send('x');
    t.resize(1, 1);
    await new Promise((r) => setTimeout(r, 0));
    expect(server.calls('POST', '/api/term/t/input')).toHaveLength(1);
    expect(server.calls('POST', '/api/term/t/resize')).toHaveLength(1);
  });
});

describe('terminal helpers', () => {
  it('backs off from 300 ms doubling to 3 s', () => {
    expect([0, 1, 2, 3, 4, 10].map(reattachDelay)).toEqual([300, 600, 1200, 2400, 3000, 3000]);
  });

  it.each([
    ['/home/dev/shop', "cd '/home/dev/shop'\r"],
    ["/tmp/it's here", "cd '/tmp/it'\\''s here'\r"],
    ['/tmp/a\u0003rm -rf ~\r', null],
    ['/tmp/b\u0015x', null],
    ['/tmp/c\u009bx', null],
    ['/tmp/d\u007f', null],
  ])('cd into %j', (dir, want) => {
    expect(cdCommand(dir)).toBe(want);
  });

  it('tells the exit code only when it is not 0', () => {
    expect(exitText(0)).toBe('Shell exited.');
    expect(exitText(-1)).toBe('Shell exited (code -1).');
  });
});
