// A small stand-in for `quelt` used by the browser smoke test and for
// screenshots while no real server is at hand: serves web/dist and answers
// the API routes the main road uses with made-up data. Results of any size
// are generated on demand, so a million-row result costs nothing.
//
//   node tests/e2e/fake-api.mjs [port]      (prints the URL)

import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
export { DIST };
import { fileURLToPath } from 'node:url';
import { serviceRoute, servicesState } from './fake-services.mjs';

const DIST = process.env.QUELT_WEB_DIST || fileURLToPath(new URL('../../web/dist/', import.meta.url));
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ttf': 'font/ttf',
  '.svg': 'image/svg+xml',
};

const state = {
  sessions: new Map(), // sid -> { results: Map(rid -> {rows, cols}) }
  nextSid: 1,
  nextRid: 1,
  settings: { global: { 'run.wholeScript': 'on' }, local: {} },
  session: {},
  log: [],
  requests: [],
  globalFile: '{\n  "run.wholeScript": "on"\n}\n', // the global settings file as text
  settingsError: '', // when set, GET /api/settings answers as for a file that does not parse
  connections: null,
  // When set, GET /api/connections answers as with a locked keyring: an
  // error carrying the entries that need no vault.
  keyringLocked: false,
  schema: null, // the schema tree to answer with; null for the one-table default
  scriptsDir: '', // the scripts directory meta reports ('' for none)
  // The file roots: path to text (folders in dirs), answered by the file routes.
  files: {
    workspace: new Map([['reports/daily.sql', 'select 1;\n']]),
    scripts: new Map(),
  },
  dirs: { workspace: new Set(['reports']), scripts: new Set() },
  // The schema snapshot of every connection: path to DDL, with its dependency lists.
  snapshot: { exists: false, files: new Map(), deps: {}, usedBy: {}, generatedAt: 0, checkedAt: 0, refreshes: 0 },
  termSupported: false, // what meta says about terminals
  recentDirs: [], // what GET /api/recent-dirs answers
  switchError: '', // when set, POST /api/workspace fails with it
  svc: servicesState(), // history, monitoring, assistant, MCP, account and terminals
};

// --- the file routes over state.files -------------------------------------

function globRegexps(list) {
  const parts = String(list || '').split(';').map((p) => p.trim().replace(/^\.\//, '')).filter(Boolean);
  const globs = parts.length ? parts : ['**/*.sql', '**/*.env', '**/*.env.*', '**/*.json'];
  return globs.map((g) => {
    let re = '';
    for (let i = 0; i < g.length; i++) {
      if (g.startsWith('**/', i)) (re += '(?:.*/)?'), (i += 2);
      else if (g.startsWith('**', i)) (re += '.*'), (i += 1);
      else if (g[i] === '*') re += '[^/]*';
      else if (g[i] === '?') re += '[^/]';
      else re += g[i].replace(/[.+^${}()|[\]\\]/g, '\\$&');
    }
    return new RegExp(`^${re}$`, 'i');
  });
}

const fileRoot = (r) => (r === 'scripts' ? 'scripts' : 'workspace');
const clean = (p) => String(p ?? '').replace(/\\/g, '/').split('/').filter((x) => x && x !== '.' && x !== '..').join('/');
const under = (p, base) => p === base || p.startsWith(base + '/');

function listFiles(root, glob) {
  if (root === 'schema') {
    const files = [...state.snapshot.files.keys()].sort();
    const dirs = new Set();
    for (const f of files) for (let d = f; d.includes('/'); ) dirs.add((d = d.slice(0, d.lastIndexOf('/'))));
    return [...[...dirs].map((d) => ({ path: d, size: 0, dir: true })), ...files.map((f) => ({ path: f, size: state.snapshot.files.get(f).length }))];
  }
  const r = fileRoot(root);
  const res = r === 'scripts' ? globRegexps('**/*.sql') : globRegexps(glob);
  const out = [...state.dirs[r]].sort().map((d) => ({ path: d, size: 0, dir: true }));
  for (const [path, text] of [...state.files[r]].sort()) if (res.some((re) => re.test(path))) out.push({ path, size: text.length });
  return out;
}

function fileRoutes(m, p, b, url, res) {
  const root = m === 'GET' ? url.searchParams.get('root') : b?.root;
  if (p === '/api/files' && m === 'GET') {
    const files = listFiles(root, url.searchParams.get('glob'));
    return send(res, 200, { workspace: '/home/dev/shop', glob: url.searchParams.get('glob') ?? '', files: files.length ? files : null, truncated: false });
  }
  if (root === 'schema') {
    if (p === '/api/files/read') {
      const t = state.snapshot.files.get(clean(url.searchParams.get('path')));
      return t === undefined ? send(res, 404, { error: 'no such file' }) : send(res, 200, { content: t });
    }
    return send(res, 400, { error: 'the schema snapshot is read only; refresh it from the database instead' });
  }
  const r = fileRoot(root);
  const files = state.files[r];
  const dirs = state.dirs[r];
  const mkdirs = (path) => {
    for (let d = path; d.includes('/'); ) dirs.add((d = d.slice(0, d.lastIndexOf('/'))));
  };
  const exists = (path) => files.has(path) || dirs.has(path);
  if (p === '/api/files/read') {
    const t = files.get(clean(url.searchParams.get('path')));
    return t === undefined ? send(res, 404, { error: 'open: no such file or directory' }) : send(res, 200, { content: t });
  }
  if (p === '/api/files/write') {
    const path = clean(b.path);
    if (r === 'scripts' && !/\.sql$/i.test(path)) return send(res, 400, { error: 'scripts are SQL files; the name must end in .sql' });
    mkdirs(path);
    files.set(path, b.content);
    return send(res, 200, { ok: true });
  }
  if (p === '/api/files/mkdir') {
    const path = clean(b.path);
    mkdirs(path + '/x');
    return send(res, 200, { ok: true });
  }
  if (p === '/api/files/delete') {
    const path = clean(b.path);
    for (const k of [...files.keys()]) if (under(k, path)) files.delete(k);
    for (const k of [...dirs]) if (under(k, path)) dirs.delete(k);
    return send(res, 200, { ok: true });
  }
  if (p === '/api/files/rename' || p === '/api/files/copy') {
    const from = clean(b.from), to = clean(b.to);
    if (exists(to)) return send(res, 409, { error: 'a file with that name already exists' });
    if (p === '/api/files/copy' && under(to, from)) return send(res, 400, { error: 'cannot copy a folder into itself' });
    mkdirs(to);
    for (const [k, v] of [...files]) if (under(k, from)) {
      files.set(to + k.slice(from.length), v);
      if (p === '/api/files/rename') files.delete(k);
    }
    for (const k of [...dirs]) if (under(k, from)) {
      dirs.add(to + k.slice(from.length));
      if (p === '/api/files/rename') dirs.delete(k);
    }
    return send(res, 200, { ok: true });
  }
  return null;
}

function schemaRoutes(m, p, b, url, res) {
  const sn = state.snapshot;
  const status = (changed) => ({
    exists: sn.exists, changed, generatedAt: sn.generatedAt || undefined, checkedAt: sn.checkedAt || undefined,
    checkDurationMs: changed ? undefined : 8, durationMs: 420, objectCount: sn.files.size, serverVersion: '15.8', dir: '/home/dev/.config/quelt/schema/a1b2c3d4e5f60718/current',
  });
  if (p === '/api/schema/status') return send(res, 200, sn.exists ? status(false) : { exists: false, changed: false });
  if (p === '/api/schema/refresh') {
    sn.refreshes++;
    const changed = !sn.exists || !!b.force;
    sn.exists = true;
    if (changed) sn.generatedAt = Date.now();
    sn.checkedAt = Date.now();
    return send(res, 200, status(changed));
  }
  if (p === '/api/schema/deps') return send(res, 200, { deps: sn.deps, usedBy: sn.usedBy });
  if (p === '/api/schema/refresh-object') {
    const t = sn.files.get(b.path);
    if (t === undefined) return send(res, 404, { error: 'the object is not part of this snapshot; refresh the schema' });
    return send(res, 200, { content: t, changed: false, missing: false });
  }
  return null;
}

const conn = {
  id: 'env', name: 'sample (env)', identity: 'a1b2c3d4e5f60718', host: '127.0.0.1', port: 5432,
  database: 'sample', user: 'postgres', hasPassword: false, hasSshPassword: false, hasSshKeyPassphrase: false,
  connected: false, origin: 'env', originDetail: 'command line flags', paramsHash: 'f'.repeat(64),
};
const prod = { ...conn, id: '0123456789abcdef', name: 'shop (production)', database: 'shop', origin: undefined, confirmWrites: true, color: '#e0687a', hasPassword: true, lastConnected: Date.now() - 3600_000, serverVersion: 'PostgreSQL 15.8 on x86_64-pc-linux-gnu', connectCount: 12 };
const found = {
  ...conn, id: 'disc:.env#DATABASE_URL', name: 'shop (.env)', database: 'shop', host: 'localhost', port: 5433, user: 'app',
  origin: 'discovered', originDetail: '.env', sourceFile: '.env', ecosystem: 'dotenv', warnings: ['PGPASSWORD is not set; no password'],
  lastFailed: Date.now() - 120_000, lastError: 'connection refused', failCount: 1,
};
function connections() {
  if (!state.connections) state.connections = [prod, { ...conn }, found];
  return state.connections.map((c) => (c.id === 'env' ? { ...c, connected: state.sessions.size > 0 } : c));
}
const identityOf = (c) => [c.host, c.port || 5432, c.database, c.user].join('|').split('').reduce((h, ch) => (h * 31 + ch.charCodeAt(0)) >>> 0, 7).toString(16).padStart(16, '0').slice(0, 16);

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(typeof body === 'string' ? body : JSON.stringify(body) + '\n');
}

async function body(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The made-up table behind every query: id, name, amount, created.
const COLS = [
  { name: 'id', type: 'int4' },
  { name: 'name', type: 'text' },
  { name: 'amount', type: 'numeric' },
  { name: 'created', type: 'timestamptz' },
];
const names = ['Zürich', 'Ada', 'Grace', 'Linus', 'Barbara', 'Edsger', null, 'Ken', 'Dennis', 'Margaret'];
function makeRow(i, edits) {
  const e = edits.get(i);
  if (e) return e;
  return [String(i + 1), names[i % names.length], (i * 7.31 % 1000).toFixed(2), new Date(1700000000000 + i * 60000).toISOString()];
}

async function streamQuery(res, sid, sql) {
  res.writeHead(200, { 'Content-Type': 'application/x-ndjson', 'Cache-Control': 'no-store' });
  const emit = (r) => res.write(JSON.stringify(r) + '\n');
  const s = state.sessions.get(sid);
  const at = Date.now();
  if (/\berror\b|syntax/i.test(sql)) {
    emit({ type: 'error', statement: 1, message: 'ERROR: syntax error at or near "selec" (SQLSTATE 42601)', code: '42601', position: 1, at });
    emit({ type: 'done', txStatus: 'idle', sessionReset: false, backendPid: s.pid });
    return res.end();
  }
  if (/^\s*(update|delete|insert)/i.test(sql)) {
    emit({ type: 'start', statement: 1, columns: null });
    emit({ type: 'end', statement: 1, rowCount: 0, totalRows: 0, rowsAffected: 3, commandTag: 'UPDATE 3', durationMs: 4, at });
    emit({ type: 'done', txStatus: 'idle', sessionReset: false, backendPid: s.pid });
    return res.end();
  }
  const m = /(\d{2,})/.exec(sql.replace(/limit\s+\d+/i, ''));
  const total = m ? Math.min(Number(m[1]), 2_000_000) : 1000;
  const rid = (state.nextRid++).toString(16).padStart(32, '0');
  s.results = new Map([[rid, { total, edits: new Map() }]]);
  emit({ type: 'start', statement: 1, resultId: rid, columns: COLS });
  emit({ type: 'notice', statement: 1, severity: 'NOTICE', message: 'made-up rows from the fake server', at });
  const first = Math.min(total, 500);
  for (let off = 0; off < first; off += 100) {
    const rows = [];
    for (let i = off; i < Math.min(first, off + 100); i++) rows.push(makeRow(i, new Map()));
    emit({ type: 'rows', resultId: rid, offset: off, rows });
  }
  if (/pg_sleep/i.test(sql)) {
    s.cancel = () => {
      emit({ type: 'error', statement: 1, message: 'query canceled', at: Date.now() });
      emit({ type: 'done', txStatus: 'idle', sessionReset: false, backendPid: s.pid });
      res.end();
    };
    return;
  }
  emit({ type: 'progress', resultId: rid, rowCount: total });
  emit({ type: 'end', statement: 1, resultId: rid, rowCount: total, totalRows: total, rowsAffected: total, commandTag: `SELECT ${total}`, durationMs: 37, at });
  emit({ type: 'editable', resultId: rid, schema: 'public', table: 'orders', pk: ['id'], editable: [false, true, true, true] });
  emit({ type: 'done', txStatus: 'idle', sessionReset: false, backendPid: s.pid });
  res.end();
}

async function api(req, res, url) {
  const p = url.pathname;
  const m = req.method;
  const b = m === 'POST' ? await body(req) : undefined;
  state.requests.push({ method: m, path: p, body: b });
  let g;
  if (await serviceRoute(req, res, url, b, state, send)) return;
  if (p === '/api/meta') return send(res, 200, { version: 'v0.1.0', workspace: '/home/dev/shop', globalDir: '/home/dev/.config/quelt', exeDir: '/opt/quelt', os: 'linux', scriptsDir: state.scriptsDir, envConnectionId: 'env', dirConnection: '', termSupported: state.termSupported, devInspect: false });
  if (p === '/api/connections' && m === 'GET') {
    if (state.keyringLocked)
      return send(res, 500, {
        error: 'the keyring (Secret Service) was not unlocked: the unlock prompt was dismissed',
        code: 'saved_unavailable',
        connections: connections().filter((c) => c.origin),
      });
    return send(res, 200, connections());
  }
  if (p === '/api/connections' && m === 'POST') {
    if (!b.name || !b.host || !b.database || !b.user) return send(res, 400, { error: 'name, host, database and user are required' });
    const list = connections();
    const old = list.find((c) => c.id === b.id && !c.origin);
    const id = identityOf(b);
    const hasPassword = b.clearPassword ? !!b.password : !!b.password || !!old?.hasPassword;
    const { password: _p, sshPassword: _s, sshKeyPassphrase: _k, clearPassword: _c, ...rest } = b;
    const saved = { ...rest, id, identity: id, port: b.port || 5432, hasPassword, hasSshPassword: false, hasSshKeyPassphrase: false, connected: false, paramsHash: id.repeat(4) };
    state.connections = [...list.filter((c) => c.id !== id && c.id !== old?.id), saved];
    return send(res, 200, saved);
  }
  if (p === '/api/connections/test') {
    if (/refuse|evil/.test(b.host)) return send(res, 502, { error: `dial tcp ${b.host}:${b.port}: connection refused` });
    return send(res, 200, { serverVersion: 'PostgreSQL 16.2 on x86_64-pc-linux-gnu, compiled by gcc', lastConnected: Date.now(), connectCount: 3 });
  }
  if (p === '/api/connections/meta') return send(res, 200, { ok: true });
  if ((g = /^\/api\/connections\/([^/]+)$/.exec(p)) && m === 'DELETE') {
    const id = decodeURIComponent(g[1]);
    state.connections = connections().filter((c) => c.id !== id);
    return send(res, 200, { ok: true });
  }
  if ((g = /^\/api\/connections\/([^/]+)\/promote$/.exec(p))) {
    const src = connections().find((c) => c.id === decodeURIComponent(g[1]));
    const saved = { ...src, id: identityOf(src), name: src.database, origin: undefined, originDetail: undefined, sourceFile: undefined, ecosystem: undefined, warnings: undefined };
    state.connections = [...connections(), saved];
    return send(res, 200, saved);
  }
  if (/^\/api\/connections\/[^/]+\/disconnect$/.test(p)) return send(res, 200, { ok: true });
  if (p === '/api/workspace/connection') return send(res, 200, { ok: true });
  if (p === '/api/recent-dirs') return send(res, 200, state.recentDirs);
  if (p === '/api/workspace' && m === 'POST') {
    if (state.switchError) return send(res, 400, { error: state.switchError });
    return send(res, 200, { ok: true });
  }
  if (p === '/api/settings' && m === 'GET') {
    const paths = { globalPath: '/home/dev/.config/quelt/settings.json', localPath: '/home/dev/shop/.quelt/settings.json' };
    if (state.settingsError) return send(res, 200, { global: {}, local: {}, ...paths, error: state.settingsError });
    return send(res, 200, { ...state.settings, ...paths });
  }
  if (p === '/api/settings' && m === 'POST') {
    const scope = state.settings[b.scope];
    if (!scope) return send(res, 400, { error: 'scope must be global or local' });
    if (b.value === null || b.value === undefined) delete scope[b.key];
    else scope[b.key] = b.value;
    if (b.scope === 'global') state.globalFile = JSON.stringify(state.settings.global, null, 2) + '\n';
    return send(res, 200, { ...state.settings, globalPath: '/home/dev/.config/quelt/settings.json', localPath: '/home/dev/shop/.quelt/settings.json' });
  }
  if (p === '/api/files/read' && url.searchParams.get('root') === 'settings') {
    if (url.searchParams.get('path') === 'global/settings.json') return send(res, 200, { content: state.globalFile });
    return send(res, 200, { content: JSON.stringify(state.settings.local, null, 2) + '\n' });
  }
  if (p === '/api/files/write' && b.root === 'settings') {
    if (b.path === 'global/settings.json') state.globalFile = b.content;
    return send(res, 200, { ok: true });
  }
  if (p === '/api/session') return m === 'GET' ? send(res, 200, state.session) : ((state.session = b), send(res, 200, { ok: true }));
  if (p === '/api/eventlog' && m === 'GET') return send(res, 200, state.log);
  if (p === '/api/eventlog/append') {
    const text = typeof b === 'string' ? b : JSON.stringify(b);
    for (const line of text.split('\n')) {
      try {
        if (line.trim()) state.log.push(JSON.parse(line));
      } catch {
        // stored as the server does: unreadable lines are skipped on read
      }
    }
    return send(res, 200, { ok: true });
  }
  if (p === '/api/eventlog' && m === 'DELETE') return (state.log = []), send(res, 200, { ok: true });
  if (p.startsWith('/api/files') && fileRoutes(m, p, b, url, res) !== null) return;
  if (p.startsWith('/api/schema/') && schemaRoutes(m, p, b, url, res) !== null) return;
  if (p === '/api/reveal' || p === '/api/open-terminal' || p === '/api/clipboard/file') return send(res, 200, { ok: true });
  if (p === '/api/ai/status') return send(res, 200, { configured: false, model: 'claude-haiku-4-5', models: [] });
  if (p === '/api/cloud/status') return send(res, 200, { signedIn: false });
  if (p === '/api/mcp/status') return send(res, 200, { sessions: [], httpEnabled: false, httpUrl: '', command: 'quelt', recent: [] });
  if (p === '/api/sessions' && m === 'POST') {
    const sid = `s${state.nextSid++}`;
    state.sessions.set(sid, { pid: 4000 + state.nextSid, results: new Map() });
    return send(res, 200, { sessionId: sid, serverVersion: 'PostgreSQL 15.8 on x86_64-pc-linux-gnu', backendPid: 4000 + state.nextSid });
  }
  if (p === '/api/sessions/keepalive') return send(res, 200, { dead: (b.ids ?? []).filter((id) => !state.sessions.has(id)) });
  if (p === '/api/sessions/goodbye') {
    const ids = typeof b === 'string' ? JSON.parse(b).ids : b.ids;
    for (const id of ids ?? []) state.sessions.delete(id);
    return send(res, 200, { ok: true });
  }
  if ((g = /^\/api\/sessions\/([^/]+)$/.exec(p)) && m === 'DELETE') return send(res, 200, { ok: state.sessions.delete(g[1]) });
  if ((g = /^\/api\/sessions\/([^/]+)\/(.*)$/.exec(p))) {
    const s = state.sessions.get(g[1]);
    if (!s) return send(res, 410, { error: 'session expired', code: 'session_expired' });
    const rest = g[2];
    if (rest === 'query') return streamQuery(res, g[1], b.sql);
    if (rest === 'cancel') {
      const c = s.cancel;
      s.cancel = null;
      if (c) c();
      return send(res, 200, { canceled: !!c });
    }
    if (rest === 'schema') return send(res, 200, state.schema ?? [{ name: 'public', tables: [{ name: 'orders', columns: COLS.map((c) => ({ name: c.name })) }] }]);
    if (rest === 'mutate') {
      const r = s.results.get(b.resultId);
      if (r && b.type === 'update' && typeof b.row === 'number') {
        const row = makeRow(b.row, r.edits).slice();
        const ci = COLS.findIndex((c) => c.name === b.set[0].column);
        row[ci] = b.set[0].value;
        r.edits.set(b.row, row);
      }
      return send(res, 200, { rowsAffected: b.where?.[0]?.value === '13' ? 0 : 1 });
    }
    const rr = /^results\/([^/]+)\/rows$/.exec(rest);
    if (rr) {
      const r = s.results.get(decodeURIComponent(rr[1]));
      if (!r) return send(res, 410, { error: 'result expired; run the query again', code: 'result_expired' });
      const offset = Math.max(0, Number(url.searchParams.get('offset')) || 0);
      let limit = Number(url.searchParams.get('limit')) || 500;
      limit = Math.min(1000, limit <= 0 ? 500 : limit);
      const rows = [];
      for (let i = offset; i < Math.min(r.total, offset + limit); i++) rows.push(makeRow(i, r.edits));
      return send(res, 200, { offset, rows, rowCount: r.total, complete: true });
    }
  }
  return send(res, 404, { error: `not in the fake server: ${m} ${p}` });
}

async function file(res, path) {
  const rel = normalize(path).replace(/^(\.\.[/\\])+/, '').replace(/^\/+/, '') || 'index.html';
  let full = join(DIST, rel);
  try {
    if (!(await stat(full)).isFile()) throw new Error('dir');
  } catch {
    full = join(DIST, 'index.html');
  }
  const data = await readFile(full);
  res.writeHead(200, { 'Content-Type': TYPES[extname(full)] ?? 'application/octet-stream' });
  res.end(data);
}

export function startFakeApi(port = 0) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const h = url.pathname.startsWith('/api/') ? api(req, res, url) : file(res, url.pathname);
    h.catch((e) => send(res, 500, { error: String(e?.message ?? e) }));
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const { port: p } = server.address();
      resolve({ url: `http://127.0.0.1:${p}`, state, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { url } = await startFakeApi(Number(process.argv[2] ?? 0));
  console.log(url);
}
