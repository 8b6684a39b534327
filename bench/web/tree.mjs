// Prints the schema browser's timing figures in headless chromium, against
// the scripted fake server with a snapshot shaped like a real catalogue of N
// tables (default 10,000): every table of ten columns with its primary key,
// a foreign key to the table before it and an index (4 files a table), and
// beside them a few more schemas with views, materialized views, functions,
// procedures, sequences, types, enums, domains, triggers, policies and rules,
// and some extensions (10,000 tables give 43,901 files, 20,000 give 86,001),
// with the dependency lists the server would find in those files:
//   open         the Schema tab clicked to the top rows painted; "settled"
//                when the listing that follows the snapshot check and the
//                dependencies are in and the page has no long task left
//   expand       a click on a folder to its first child row painted: the
//                schema folder, then the folder of all the tables
//   find key     a name typed into Find one key at a time, each key to the
//                frame that shows its matches
//   filter       a whole find text set at once to the matching rows painted:
//                one object, and a text that a tenth of the tables match
//   scroll       scrollTop set to the bottom to the last row painted
//
//   node bench/web/tree.mjs [tables]     (needs web/dist: npm run build in web/)
//
// With QUELT_BENCH_PROFILE set, the open, the Tables expand and the find keys
// are each run once more under the CPU profiler, and the functions with the
// most time of their own are printed (a build without minify names them:
// vite build --minify false).
//
// Exits non-zero when a median misses its goal: open 300 ms, an expand or a
// find key 50 ms.

import { launch } from '../../tests/e2e/browser.mjs';
import { startFakeApi } from '../../tests/e2e/fake-api.mjs';

const TABLES = Number(process.argv[2] ?? 10_000);
const RUNS = 5;

const fake = await startFakeApi();
const sn = fake.state.snapshot;
sn.exists = true;
const deps = {};
const usedBy = {};
const file = (path, ddl, names = []) => {
  sn.files.set(path, ddl);
  const own = names.filter((p) => p !== path);
  if (own.length) deps[path] = [...new Set(own)].sort();
  for (const d of deps[path] ?? []) (usedBy[d] ??= []).push(path);
};
const cols = Array.from({ length: 8 }, (_, c) => `    c${c + 1} ${c % 2 ? 'text' : 'integer'}`).join(',\n');
sn.files.set('public/schema.sql', 'CREATE SCHEMA public;\n');
for (let i = 0; i < TABLES; i++) {
  const t = `public/tables/t${i}.sql`;
  file(t, `CREATE TABLE public.t${i} (\n    id integer NOT NULL,\n    parent_id integer,\n${cols}\n);\n`);
  file(`public/constraints/t${i}.t${i}_pkey.sql`, `ALTER TABLE ONLY public.t${i}\n    ADD CONSTRAINT t${i}_pkey PRIMARY KEY (id);\n`, [t]);
  if (i > 0)
    file(`public/constraints/t${i}.t${i}_parent_id_fkey.sql`,
      `ALTER TABLE ONLY public.t${i}\n    ADD CONSTRAINT t${i}_parent_id_fkey FOREIGN KEY (parent_id) REFERENCES public.t${i - 1}(id);\n`,
      [t, `public/tables/t${i - 1}.sql`]);
  file(`public/indexes/t${i}_c1_idx.sql`, `CREATE INDEX t${i}_c1_idx ON public.t${i} USING btree (c1);\n`, [t]);
}
// The rest of the catalogue: schemas of business objects around the tables.
const extras = 1801 + Math.round(0.21 * TABLES);
const kinds = [
  ['views', (s, n, k) => [`CREATE VIEW ${s}.${n} AS\n SELECT id, c1, c2 FROM public.t${k};\n`, [`public/tables/t${k}.sql`]]],
  ['functions', (s, n, k) => [`CREATE FUNCTION ${s}.${n}(p integer) RETURNS integer\n    LANGUAGE sql\n    AS $$ SELECT count(*)::int FROM public.t${k} WHERE c1 = p $$;\n`, [`public/tables/t${k}.sql`]]],
  ['triggers', (s, n, k) => [`CREATE TRIGGER ${n} BEFORE UPDATE ON public.t${k} FOR EACH ROW EXECUTE FUNCTION ${s}.touch();\n`, [`public/tables/t${k}.sql`]]],
  ['sequences', (s, n) => [`CREATE SEQUENCE ${s}.${n}\n    START WITH 1\n    INCREMENT BY 1;\n`, []]],
  ['materialized_views', (s, n, k) => [`CREATE MATERIALIZED VIEW ${s}.${n} AS\n SELECT c1, count(*) FROM public.t${k} GROUP BY c1;\n`, [`public/tables/t${k}.sql`]]],
  ['procedures', (s, n, k) => [`CREATE PROCEDURE ${s}.${n}()\n    LANGUAGE sql\n    AS $$ DELETE FROM public.t${k} $$;\n`, [`public/tables/t${k}.sql`]]],
  ['types', (s, n) => [`CREATE TYPE ${s}.${n} AS (\n\tx integer,\n\ty text\n);\n`, []]],
  ['enums', (s, n) => [`CREATE TYPE ${s}.${n} AS ENUM (\n    'new',\n    'paid',\n    'shipped'\n);\n`, []]],
  ['domains', (s, n) => [`CREATE DOMAIN ${s}.${n} AS text\n\tCONSTRAINT ${n}_check CHECK ((VALUE <> ''::text));\n`, []]],
  ['policies', (s, n, k) => [`CREATE POLICY ${n} ON public.t${k} USING ((c1 > 0));\n`, [`public/tables/t${k}.sql`]]],
  ['rules', (s, n, k) => [`CREATE RULE ${n} AS\n    ON DELETE TO public.t${k} DO INSTEAD NOTHING;\n`, [`public/tables/t${k}.sql`]]],
];
const words = ['order', 'invoice', 'customer', 'payment', 'rental', 'stock', 'staff', 'store', 'film', 'ledger', 'audit', 'report'];
const schemas = ['sales', 'audit', 'inventory', 'reporting'];
for (const s of schemas) sn.files.set(`${s}/schema.sql`, `CREATE SCHEMA ${s};\n`);
for (const x of ['citext', 'pg_trgm', 'pgcrypto', 'uuid-ossp']) sn.files.set(`extensions/${x}.sql`, `CREATE EXTENSION IF NOT EXISTS "${x}" WITH SCHEMA public;\n`);
for (let i = 0, made = schemas.length + 4; made < extras; i++, made++) {
  const s = schemas[i % schemas.length];
  const [folder, make] = kinds[Math.floor(i / schemas.length) % kinds.length];
  const k = (i * 7919) % TABLES;
  const n = `${words[i % words.length]}_${folder.slice(0, 4)}_${i}`;
  const [ddl, names] = make(s, n, k);
  const name = folder === 'triggers' || folder === 'policies' || folder === 'rules' ? `t${k}.${n}` : n;
  file(`${s}/${folder}/${name}.sql`, ddl, names);
}
sn.deps = deps;
sn.usedBy = usedBy;
const FILES = sn.files.size;

const browser = await launch();
const page = await browser.context.newPage();
page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
const tree = '[data-file-tree="schema"]';
const row = (path) => `${tree} [role="treeitem"][data-path="${path}"]`;

// The functions with most self time in a CPU profile of what run() does.
const PROFILE = !!process.env.QUELT_BENCH_PROFILE;
const cdp = PROFILE ? await page.context().newCDPSession(page) : null;
async function profiled(title, run) {
  if (!cdp) return run();
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  const out = await run();
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = new Map();
  profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000));
  let total = 0;
  for (const n of profile.nodes) {
    const f = n.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    const ms = dt.get(n.id) ?? 0;
    total += ms;
    if (f.functionName !== '(idle)') self.set(key, (self.get(key) ?? 0) + ms);
  }
  console.log(`  profile of ${title} (${total.toFixed(0)} ms sampled):`);
  for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 14)) console.log(`    ${ms.toFixed(1).padStart(8)} ms  ${k}`);
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} runs)`;

// Runs act() in the page and waits for the frame that shows `want` (a
// selector, or a script that is true once the page shows what it should).
function timed(act, want, isScript = false) {
  return page.evaluate(
    ([actSrc, sel, script]) =>
      new Promise((resolve, reject) => {
        const done = script ? new Function(`return (${sel})`) : () => document.querySelector(sel);
        const t0 = performance.now();
        new Function(actSrc)();
        const tick = () => {
          if (done()) requestAnimationFrame(() => resolve(performance.now() - t0));
          else if (performance.now() - t0 > 60000) reject(new Error(`never: ${sel}`));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    [act, want, isScript],
  );
}
const click = (sel) => `document.querySelector(${JSON.stringify(sel)}).click()`;
const gone = async (sel) => page.waitForFunction((s) => !document.querySelector(s), sel, { timeout: 60_000 });

await page.goto(fake.url);
await page.waitForSelector('.side-tab:has-text("Schema")');
await page.evaluate(() => {
  window.__longTasks = [];
  new PerformanceObserver((l) => window.__longTasks.push(...l.getEntries().map((e) => e.startTime + e.duration))).observe({ type: 'longtask', buffered: true });
});
// The Schema tab toggles its panel: open it only while the panel is closed.
if (await page.$(tree)) {
  await page.click('.side-tab:has-text("Schema")');
  await gone(tree);
}
const openAt = await page.evaluate(() => performance.now());
// Settled: no request for a second (the check, the listing after it and the
// dependencies are in), then the end of the last long task.
const open = await profiled('the open (to settled)', async () => {
  const t = await timed(click('.side-tab[data-tab="schema"]'), row('public'));
  for (let k = 0, n = -1, still = 0; k < 600 && still < 20; k++) {
    still = fake.state.requests.length === n ? still + 1 : 0;
    n = fake.state.requests.length;
    await new Promise((r) => setTimeout(r, 50));
  }
  return t;
});
const lastTask = await page.evaluate(() => Math.max(0, ...window.__longTasks));
const settled = Math.max(open, lastTask - openAt);
if (process.env.QUELT_BENCH_TIMELINE)
  for (const e of await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/')).map((e) => [e.name.replace(location.origin, '').slice(0, 40), e.startTime, e.responseStart, e.responseEnd])))
    if (e[1] >= openAt) console.log(`  ${e[0].padEnd(40)} sent ${(e[1] - openAt).toFixed(0)} first byte ${(e[2] - openAt).toFixed(0)} end ${(e[3] - openAt).toFixed(0)}`);
if (process.env.QUELT_BENCH_TIMELINE) console.log('  long tasks end', await page.evaluate((t) => window.__longTasks.filter((x) => x > t).map((x) => Math.round(x - t)).join(' '), openAt));
console.log(`open           ${open.toFixed(1)} ms to the top rows, settled ${settled.toFixed(1)} ms (${FILES} files, ${TABLES} tables)`);
// Where the open's time went: the listing's request in the fake server and on
// the wire, and the page's own part after it.
const [list] = await page.evaluate((t) => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/files?') && e.name.includes('root=schema') && e.startTime >= t).map((e) => [e.startTime - t, e.responseStart - t, e.responseEnd - t]), openAt);
if (list) console.log(`  listing      asked at ${list[0].toFixed(0)} ms, served ${(list[1] - list[0]).toFixed(0)} ms, received ${(list[2] - list[1]).toFixed(0)} ms, page after it ${(open - list[2]).toFixed(0)} ms to the top rows`);

const expandSchema = [];
const expandTables = [];
for (let i = 0; i < RUNS; i++) {
  expandSchema.push(await timed(click(row('public')), row('public/tables')));
  expandTables.push(await timed(click(row('public/tables')), row('public/tables/t0.sql')));
  await page.click(row('public/tables'));
  await gone(row('public/tables/t0.sql'));
  await page.click(row('public'));
  await gone(row('public/tables'));
}
if (PROFILE) {
  await page.click(row('public'));
  await page.waitForSelector(row('public/tables'));
  await profiled('expand tables', () => timed(click(row('public/tables')), row('public/tables/t0.sql')));
  await page.click(row('public/tables'));
  await gone(row('public/tables/t0.sql'));
  await page.click(row('public'));
  await gone(row('public/tables'));
}
console.log(`expand schema  ${fmt(expandSchema)}`);
console.log(`expand tables  ${fmt(expandTables)} (${TABLES} rows)`);

await page.click(row('public'));
await page.click(row('public/tables'));
await page.waitForSelector(row('public/tables/t0.sql'));
// The last row in the tree's name order (t9999 of 20,000 tables).
const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: false });
const last = `public/tables/${Array.from({ length: TABLES }, (_, i) => `t${i}`).sort((a, b) => collator.compare(a, b) || (a < b ? -1 : 1)).at(-1)}.sql`;
const scroll = await timed(`document.querySelector('${tree}').scrollTop = 1e9`, row(last));
console.log(`scroll to end  ${scroll.toFixed(1)} ms`);
await page.$eval(tree, (el) => (el.scrollTop = 0));

await page.focus(tree);
await page.keyboard.press('Control+f');
await page.waitForSelector('input[placeholder="Find"]');
// The labels the find text is matched against, as the tree makes them.
const TYPES = { tables: 'TABLE', views: 'VIEW', materialized_views: 'MATERIALIZED VIEW', functions: 'FUNCTION', procedures: 'PROCEDURE', sequences: 'SEQUENCE', types: 'TYPE', enums: 'ENUM', domains: 'DOMAIN', constraints: 'CONSTRAINT', indexes: 'INDEX', triggers: 'TRIGGER', policies: 'POLICY', rules: 'RULE' };
const labels = [...sn.files.keys()].map((p) => {
  const s = p.split('/');
  const stem = s[s.length - 1].slice(0, -4);
  if (s[0] === 'extensions') return `EXTENSION ${stem}`;
  if (s.length === 2) return `SCHEMA ${s[0]}`;
  return `${TYPES[s[1]] ?? 'OBJECT'} ${stem}`;
});
const matching = (text) => labels.filter((l) => l.toLowerCase().includes(text.toLowerCase())).length;
const setFind = (text) =>
  `const el = document.querySelector('input[placeholder="Find"]'); el.value = ${JSON.stringify(text)}; el.dispatchEvent(new Event('input', { bubbles: true }))`;
// The find's own file count is on the tree; the frame shows the matches once it is right.
const shows = (text) => `document.querySelector('${tree}')?.dataset.fileCount === '${matching(text)}' && (${matching(text)} === 0 || !!document.querySelector('${tree} [role="treeitem"]'))`;
const clear = async () => {
  await page.evaluate(setFind('zzzz-nothing'));
  await page.waitForFunction(new Function(`return ${shows('zzzz-nothing')}`), null, { timeout: 60_000 });
};

const name = `t${Math.floor(TABLES * 0.1234)}`.slice(0, 5); // a 5-letter name, t1234 at 10,000
const keys = [...name].map(() => []);
for (let run = 0; run < RUNS; run++) {
  await clear();
  for (let k = 1; k <= name.length; k++) keys[k - 1].push(await timed(setFind(name.slice(0, k)), shows(name.slice(0, k)), true));
}
if (PROFILE) {
  await clear();
  await profiled(`the keys of "${name}"`, async () => {
    for (let k = 1; k <= name.length; k++) await timed(setFind(name.slice(0, k)), shows(name.slice(0, k)), true);
  });
}
for (let k = 1; k <= name.length; k++) console.log(`find key ${k}     ${fmt(keys[k - 1])} ("${name.slice(0, k)}", ${matching(name.slice(0, k))} matches)`);

const one = [];
const many = [];
const target = `t${TABLES - 7}`;
for (let i = 0; i < RUNS; i++) {
  await clear();
  one.push(await timed(setFind(`TABLE ${target}`), row(`public/tables/${target}.sql`)));
  await clear();
  many.push(await timed(setFind('TABLE t1'), row('public/tables/t1.sql')));
}
console.log(`filter one     ${fmt(one)}`);
console.log(`filter many    ${fmt(many)} ("TABLE t1", ${matching('TABLE t1')} matches)`);

await browser.close();
await fake.close();
const keyWorst = Math.max(...keys.map(median));
const miss = open >= 300 || Math.max(median(expandSchema), median(expandTables), keyWorst) >= 50;
process.exit(miss ? 1 : 0);
