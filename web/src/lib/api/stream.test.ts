import { afterEach, describe, expect, it } from 'vitest';
import { api } from './client';
import { ApiError, isSessionExpired } from './errors';
import { apiRequest, setFetch } from './request';
import { readNdjson, StreamParseError } from './stream';
import { FakeServer, json, ndjsonChunks } from '../testing/fake-fetch';

function streamOf(chunks: Uint8Array[], onCancel?: (reason: unknown) => void): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream<Uint8Array>({
    pull(c) {
      if (i < chunks.length) c.enqueue(chunks[i++]);
      else c.close();
    },
    cancel(reason) {
      onCancel?.(reason);
    },
  });
}

const enc = new TextEncoder();

describe('readNdjson', () => {
  it('delivers a record split inside a multi-byte character once and intact', async () => {
    const bytes = enc.encode('{"type":"rows","rows":[["Zürich 🐘"]]}\n{"type":"done"}\n');
    // Cut inside "ü" (2 bytes) and inside the elephant (4 bytes).
    const u = bytes.indexOf(0xc3);
    const e = bytes.indexOf(0xf0);
    const chunks = [bytes.slice(0, u + 1), bytes.slice(u + 1, e + 2), bytes.slice(e + 2, e + 3), bytes.slice(e + 3)];
    const got: unknown[] = [];
    await readNdjson(streamOf(chunks), (r) => got.push(r));
    expect(got).toEqual([{ type: 'rows', rows: [['Zürich 🐘']] }, { type: 'done' }]);
  });

  it('skips blank lines and delivers a tail without a final line feed', async () => {
    const got: unknown[] = [];
    await readNdjson(streamOf([enc.encode('\n{"a":1}\n  \n\r\n{"a":'), enc.encode('2}')]), (r) => got.push(r));
    expect(got).toEqual([{ a: 1 }, { a: 2 }]);
  });

  it('hands records on as their lines complete, before the stream ends', async () => {
    const got: unknown[] = [];
    let seenBeforeSecond = -1;
    let step = 0;
    const stream = new ReadableStream<Uint8Array>({
      pull(c) {
        if (step === 0) c.enqueue(enc.encode('{"n":1}\n{"n"'));
        else if (step === 1) {
          seenBeforeSecond = got.length;
          c.enqueue(enc.encode(':2}\n'));
        } else c.close();
        step++;
      },
    });
    await readNdjson(stream, (r) => got.push(r));
    expect(seenBeforeSecond).toBe(1);
    expect(got).toHaveLength(2);
  });

  it('cancels the reader on a line that does not parse, so the server stops the run', async () => {
    let cancelled = false;
    const got: unknown[] = [];
    const body = streamOf([enc.encode('{"n":1}\n{oops\n{"n":3}\n'), enc.encode('{"n":4}\n')], () => (cancelled = true));
    await expect(readNdjson(body, (r) => got.push(r))).rejects.toBeInstanceOf(StreamParseError);
    expect(got).toEqual([{ n: 1 }]);
    expect(cancelled).toBe(true);
  });
});

describe('apiRequest and the query stream', () => {
  afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

  it('turns a plain-text 500 into "500 Internal Server Error" without a code', async () => {
    setFetch(async () => new Response('boom', { status: 500, statusText: 'Internal Server Error' }));
    const err = (await apiRequest('/api/meta').catch((e) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toBe('500 Internal Server Error');
    expect(err.status).toBe(500);
    expect(err.code).toBeUndefined();
  });

  it('always sends the JSON content type, also on GET', async () => {
    const fake = new FakeServer().on('GET', '/api/meta', () => json({ version: 'v1' }));
    let seen: HeadersInit | undefined;
    setFetch(async (i, init) => {
      seen = init?.headers;
      return fake.fetch(i, init);
    });
    await api.meta();
    expect(new Headers(seen).get('Content-Type')).toBe('application/json');
  });

  it.each([
    ['resolves', (go: () => void) => go()],
    ['fails', (_: () => void, fail: () => void) => fail()],
  ])('reads a body asked for with readAfter only once that %s', async (_, settle) => {
    let res: Response | null = null;
    setFetch(async () => (res = new Response(JSON.stringify({ deps: { a: ['b'] } }))));
    let go = () => {};
    let fail = () => {};
    const gate = new Promise<void>((resolve, reject) => ((go = resolve), (fail = () => reject(new Error('gone')))));
    let done = false;
    const reply = apiRequest('/api/schema/deps', {}, gate).then((b) => ((done = true), b));
    for (let i = 0; i < 20; i++) await Promise.resolve();
    expect(res!.bodyUsed).toBe(false);
    expect(done).toBe(false);
    settle(go, fail);
    expect(await reply).toEqual({ deps: { a: ['b'] } });
  });

  it('throws session_expired from a JSON 410 before any record is delivered', async () => {
    const fake = new FakeServer().on('POST', '/api/sessions/s1/query', () =>
      json({ error: 'session expired', code: 'session_expired' }, 410),
    );
    setFetch(fake.fetch);
    const got: unknown[] = [];
    const err = (await api.sessionQueryStream('s1', { sql: 'select 1' }, (r) => got.push(r)).catch((e) => e)) as ApiError;
    expect(isSessionExpired(err)).toBe(true);
    expect(err.message).toBe('session expired');
    expect(got).toEqual([]);
  });

  it('carries txStatus and sessionReset of a run that failed before its first record', async () => {
    const fake = new FakeServer().on('POST', '/api/sessions/s1/query', () =>
      json({ error: 'server closed the connection', txStatus: 'idle', sessionReset: true }, 502),
    );
    setFetch(fake.fetch);
    const err = await api.sessionQueryStream('s1', { sql: 'x' }, () => {}).catch((e) => e);
    expect(err).toMatchObject({ status: 502, txStatus: 'idle', sessionReset: true, message: 'server closed the connection' });
  });

  it('encodes connection and result ids but not session ids', async () => {
    const fake = new FakeServer()
      .on('POST', /\/api\/connections\/.*\/disconnect/, () => json({ ok: true }))
      .on('GET', /\/api\/sessions\/.*\/rows/, () => json({ offset: 0, rows: [], rowCount: 0, complete: true }));
    setFetch(fake.fetch);
    await api.disconnect('disc:.env/DATABASE_URL');
    await api.resultRows('abc', 'r/1', 500, 500);
    expect(fake.requests.map((r) => r.path)).toEqual([
      '/api/connections/disc%3A.env%2FDATABASE_URL/disconnect',
      '/api/sessions/abc/results/r%2F1/rows?offset=500&limit=500',
    ]);
  });

  it('streams records from a chunked reply', async () => {
    const fake = new FakeServer().on('POST', '/api/sessions/s1/query', () =>
      ndjsonChunks(['{"type":"start","statement":1}\n{"type":"do', 'ne","txStatus":"idle"}']),
    );
    setFetch(fake.fetch);
    const got: { type: string }[] = [];
    await api.sessionQueryStream('s1', { sql: 'select 1' }, (r) => got.push(r));
    expect(got.map((r) => r.type)).toEqual(['start', 'done']);
  });
});
