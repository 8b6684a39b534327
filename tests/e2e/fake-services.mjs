// The scripted API's history, monitoring, assistant, MCP, account and
// terminal routes (used by fake-api.mjs). Their data lives in state.svc so a
// test can change what the next request sees; terminals echo their input.

const now = () => Date.now();
const iso = (msAgo) => new Date(now() - msAgo).toISOString();

export function servicesState() {
  return {
    ai: { configured: false, model: 'claude-haiku-4-5', models: ['claude-haiku-4-5', 'claude-sonnet-5', 'claude-opus-4-8'] },
    history: [
      { sql: 'select id, name, amount\n  from orders\n where amount > 100\n order by amount desc', connectionId: '0123456789abcdef', at: iso(20_000), durationMs: 37 },
      { sql: 'select count(*) from customers', connectionId: 'env', at: iso(5 * 60_000), durationMs: 1534, source: 'mcp' },
      { sql: 'selec 1', connectionId: 'gone-connection', at: iso(3 * 3600_000), durationMs: 2, error: 'syntax error at or near "selec"' },
    ],
    backends: [
      { pid: 4101, self: true, state: 'active', querySeconds: 0, xactSeconds: 0, user: 'postgres', waitEvent: '', query: 'select * from pg_stat_activity' },
      { pid: 4102, self: false, state: 'active', querySeconds: 75, xactSeconds: 80, user: 'app', waitEvent: 'ClientRead', query: 'select pg_sleep(600)' },
      { pid: 4103, self: false, state: 'idle in transaction', querySeconds: null, xactSeconds: 4000, user: 'report', waitEvent: 'Lock', query: 'update orders set amount = amount * 1.1' },
      { pid: 4104, self: false, state: 'idle', querySeconds: null, xactSeconds: null, user: 'app', waitEvent: '', query: 'commit' },
    ],
    statements: {
      available: true,
      note: '',
      statements: [
        { query: 'select * from orders where customer_id = $1', calls: 128734, totalMs: 98234.5, meanMs: 0.76, rows: 128734, hitPct: 99.9 },
        { query: 'update inventory set qty = qty - $1 where sku = $2', calls: 9921, totalMs: 45012.2, meanMs: 4.54, rows: 9921, hitPct: 87.2 },
        { query: 'select date_trunc($1, created), sum(amount) from orders group by 1', calls: 12, totalMs: 30871.0, meanMs: 2572.6, rows: 360, hitPct: 64.0 },
        { query: 'begin', calls: 50211, totalMs: 12.3, meanMs: 0.0002, rows: 0, hitPct: null },
      ],
    },
    mcp: { sessions: [{ pid: 31337, readOnly: true, startedAt: iso(60_000) }], httpEnabled: false, command: '/opt/quelt/quelt' },
    cloud: { signedIn: false, email: '' },
    team: 'Acme Data',
    groups: ['Production', 'Staging'],
    terms: new Map(), // id -> { shell, buffer: string, res, exited }
    nextTerm: 1,
    termCreateDelay: 0, // ms before POST /api/term answers, as a busy server starting a shell
    explain: [
      {
        Plan: {
          'Node Type': 'Hash Join', 'Actual Total Time': 41.2, 'Actual Loops': 1, 'Actual Rows': 1200, 'Plan Rows': 1180,
          Plans: [
            { 'Node Type': 'Seq Scan', 'Relation Name': 'orders', 'Actual Total Time': 30.5, 'Actual Loops': 1, 'Actual Rows': 48000, 'Plan Rows': 50000 },
            { 'Node Type': 'Hash', 'Actual Total Time': 2.1, 'Actual Loops': 1, 'Actual Rows': 200, 'Plan Rows': 10,
              Plans: [{ 'Node Type': 'Index Scan', 'Index Name': 'customers_pkey', 'Relation Name': 'customers', 'Actual Total Time': 0.7, 'Actual Loops': 3, 'Actual Rows': 200, 'Plan Rows': 10 }] },
          ],
        },
        'Planning Time': 0.21,
        'Execution Time': 42.26,
      },
    ],
  };
}

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

function termEmit(t, rec) {
  if (t.res && !t.res.writableEnded) t.res.write(JSON.stringify(rec) + '\n');
}

/** Answers one of these routes and returns true, or returns false for the rest. */
export async function serviceRoute(req, res, url, b, state, send) {
  const p = url.pathname;
  const m = req.method;
  const svc = state.svc;
  const rec = state.requests.at(-1);
  if (rec && url.search) rec.search = url.search;
  let g;
  if (p === '/api/history' && m === 'GET') return send(res, 200, svc.history), true;
  if (p === '/api/history' && m === 'DELETE') return (svc.history = []), send(res, 200, { ok: true }), true;
  if ((g = /^\/api\/connections\/([^/]+)\/activity$/.exec(p))) return send(res, 200, svc.backends), true;
  if ((g = /^\/api\/connections\/([^/]+)\/activity\/([^/]+)\/kill$/.exec(p))) {
    if (!/^\d+$/.test(g[2])) return send(res, 400, { error: 'invalid pid' }), true;
    return send(res, 200, { ok: true }), true;
  }
  if ((g = /^\/api\/connections\/([^/]+)\/statements$/.exec(p))) {
    const order = url.searchParams.get('order');
    const key = { mean: 'meanMs', calls: 'calls', rows: 'rows' }[order] ?? 'totalMs';
    const list = [...(svc.statements.statements ?? [])].sort((a, z) => z[key] - a[key]);
    return send(res, 200, { ...svc.statements, statements: svc.statements.available ? list : null }), true;
  }
  if (/^\/api\/connections\/[^/]+\/statements\/reset$/.test(p)) return (svc.statements.statements = []), send(res, 200, { ok: true }), true;

  if (p === '/api/ai/status') return send(res, 200, svc.ai), true;
  if (p === '/api/ai/settings') {
    if (b.clearKey) svc.ai.configured = false;
    else if (b.apiKey) svc.ai.configured = true;
    if (b.model) svc.ai.model = b.model;
    return send(res, 200, svc.ai), true;
  }
  if (p === '/api/ai/generate') {
    if (!b.prompt) return send(res, 400, { error: 'a prompt is required' }), true;
    if (/fail/.test(b.prompt)) return send(res, 502, { error: 'anthropic: overloaded' }), true;
    return send(res, 200, { sql: 'select date_trunc(\'day\', created) as day, sum(amount)\n  from orders\n group by 1\n order by 1;' }), true;
  }
  if (p === '/api/ai/explain') {
    const reply = { plan: JSON.stringify(svc.explain) };
    if (svc.ai.configured) reply.explanation = 'Most of the time goes into the sequential scan of orders; an index on orders(customer_id) would help.';
    else reply.aiError = 'no API key configured; open AI settings and add your Anthropic key';
    return send(res, 200, reply), true;
  }

  if (p === '/api/mcp/status') {
    const recent = svc.history.filter((h) => h.source === 'mcp').slice(0, 8);
    return send(res, 200, { ...svc.mcp, httpUrl: `http://${req.headers.host}/mcp`, recent }), true;
  }
  if (p === '/api/mcp/http') return (svc.mcp.httpEnabled = !!b.enabled), send(res, 200, { enabled: svc.mcp.httpEnabled }), true;

  if (p === '/api/cloud/status') return send(res, 200, svc.cloud), true;
  if (p === '/api/cloud/login') {
    if (b.password !== 'correct horse') return send(res, 401, { error: 'invalid email or password' }), true;
    svc.cloud = { signedIn: true, email: b.email, team: svc.team };
    return send(res, 200, svc.cloud), true;
  }
  if (p === '/api/cloud/logout') return (svc.cloud = { signedIn: false, email: '' }), send(res, 200, svc.cloud), true;
  if (p === '/api/cloud/groups') return send(res, 200, { groups: svc.groups }), true;
  if (p === '/api/cloud/share') return send(res, 200, { ok: true }), true;
  if (p === '/api/cloud/open') return send(res, 200, { ok: true }), true;

  if (p === '/api/term' || p.startsWith('/api/term/')) {
    if (req.headers['x-quelt-terminal'] !== '1') return send(res, 403, 'forbidden\n', 'text/plain; charset=utf-8'), true;
    if (p === '/api/term' && m === 'POST') {
      const id = `t${svc.nextTerm++}`;
      svc.terms.set(id, { shell: '/bin/bash', buffer: `\x1b[1;32mdev@quelt\x1b[0m:~/shop$ `, res: null, exited: null, cols: b?.cols, rows: b?.rows });
      return setTimeout(() => send(res, 200, { id, shell: '/bin/bash' }), svc.termCreateDelay), true;
    }
    if (p === '/api/term' && m === 'GET') return send(res, 200, { terminals: [...svc.terms].map(([id, t]) => ({ id, shell: t.shell })) }), true;
    const tm = /^\/api\/term\/([^/]+)(?:\/(stream|input|resize))?$/.exec(p);
    const t = tm && svc.terms.get(decodeURIComponent(tm[1]));
    if (tm && m === 'DELETE') return svc.terms.delete(decodeURIComponent(tm[1])), t?.res?.end(), send(res, 200, { ok: true }), true;
    if (!t) return send(res, 410, { code: 'term_expired', error: 'terminal expired' }), true;
    if (tm[2] === 'stream') {
      if (t.res && !t.res.writableEnded) t.res.end(); // a newer attach takes over
      res.writeHead(200, { 'Content-Type': 'application/x-ndjson', 'Cache-Control': 'no-store' });
      t.res = res;
      res.on('close', () => t.res === res && (t.res = null));
      termEmit(t, { type: 'ready' });
      if (t.buffer) termEmit(t, { d: b64(t.buffer), type: 'data' });
      if (t.exited !== null) return termEmit(t, { code: t.exited, type: 'exit' }), res.end(), true;
      return true;
    }
    if (t.exited !== null) return send(res, 410, { code: 'term_expired', error: 'terminal expired' }), true;
    if (tm[2] === 'input') {
      const text = Buffer.from(b.data ?? '', 'base64').toString('utf8');
      t.line = (t.line ?? '') + text;
      let out = text.replace(/\r/g, '\r\n');
      const done = t.line.split('\r');
      t.line = done.pop();
      for (const cmd of done) {
        const echo = /^echo (.*)$/.exec(cmd);
        if (echo) out += echo[1] + '\r\n';
        if (/^exit(?: (\d+))?$/.test(cmd)) t.exited = Number(/\d+/.exec(cmd)?.[0] ?? 0);
        else out += `\x1b[1;32mdev@quelt\x1b[0m:~/shop$ `;
      }
      t.buffer += out;
      termEmit(t, { d: b64(out), type: 'data' });
      if (t.exited !== null) termEmit(t, { code: t.exited, type: 'exit' }), t.res?.end();
      // Answered late, as a busy server would, so keys typed meanwhile must wait and travel together.
      return setTimeout(() => send(res, 200, { ok: true }), 300), true;
    }
    if (tm[2] === 'resize') return (t.cols = b.cols), (t.rows = b.rows), send(res, 200, { ok: true }), true;
  }
  return false;
}
