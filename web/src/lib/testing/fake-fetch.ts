// A scripted stand-in for the server in unit tests: routes by method and
// path, records every request, and streams NDJSON in chosen chunks.

import type { FetchFn } from '../api/request';

export interface Recorded {
  method: string;
  path: string;
  body: unknown;
}

export type Handler = (req: Recorded) => Response | Promise<Response>;

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), {
    status,
    statusText: statusTexts[status] ?? '',
    headers: { 'Content-Type': 'application/json' },
  });
}

const statusTexts: Record<number, string> = {
  200: 'OK',
  400: 'Bad Request',
  404: 'Not Found',
  410: 'Gone',
  500: 'Internal Server Error',
  502: 'Bad Gateway',
};

/** An NDJSON reply whose body arrives in the given byte chunks. */
export function ndjsonChunks(chunks: (string | Uint8Array)[]): Response {
  const enc = new TextEncoder();
  const stream = new ReadableStream<Uint8Array>({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === 'string' ? enc.encode(ch) : ch);
      c.close();
    },
  });
  return new Response(stream, { status: 200, headers: { 'Content-Type': 'application/x-ndjson' } });
}

export function ndjson(records: unknown[]): Response {
  return ndjsonChunks([records.map((r) => JSON.stringify(r)).join('\n') + '\n']);
}

export class FakeServer {
  requests: Recorded[] = [];
  private routes: { method: string; pattern: RegExp; handler: Handler }[] = [];

  on(method: string, path: string | RegExp, handler: Handler): this {
    const pattern = typeof path === 'string' ? new RegExp(`^${path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) : path;
    // Later routes win, so a test can override what its setup installed.
    this.routes.unshift({ method, pattern, handler });
    return this;
  }

  calls(method: string, path: string | RegExp): Recorded[] {
    return this.requests.filter(
      (r) => r.method === method && (typeof path === 'string' ? r.path === path : path.test(r.path)),
    );
  }

  fetch: FetchFn = async (input, init) => {
    const method = (init?.method ?? 'GET').toUpperCase();
    const url = new URL(input, 'http://127.0.0.1:7433');
    let body: unknown = undefined;
    if (typeof init?.body === 'string') {
      try {
        body = JSON.parse(init.body);
      } catch {
        body = init.body;
      }
    }
    const req = { method, path: url.pathname + url.search, body };
    this.requests.push(req);
    for (const r of this.routes) {
      if (r.method === method && r.pattern.test(url.pathname)) return r.handler(req);
    }
    return json({ error: `no fake route for ${method} ${url.pathname}` }, 404);
  };
}
