// Prints the schema browser's timing figures in headless chromium, against
// the scripted fake server with a snapshot of N tables (default 10,000), each
// with its primary key, foreign key and index (4 files a table):
//   listing      the Schema tab opened to the top rows painted
//   expand       a click on a folder to its first child row painted: the
//                schema folder, then the folder of all the tables
//   filter       typing a find text to the matching rows painted: one
//                object, and a text that half of the tables match
//   scroll       scrollTop set to the bottom to the last row painted
//
//   node bench/web/tree.mjs [tables]
//
// Exits non-zero when an expand or a filter takes 100 ms or more (median).

import { launch } from '../../tests/e2e/browser.mjs';
import { startFakeApi } from '../../tests/e2e/fake-api.mjs';

const TABLES = Number(process.argv[2] ?? 10_000);
const RUNS = 5;

const fake = await startFakeApi();
const sn = fake.state.snapshot;
sn.exists = true;
sn.files.set('public/schema.sql', 'CREATE SCHEMA public;\n');
for (let i = 0; i < TABLES; i++) {
  sn.files.set(`public/tables/t${i}.sql`, `CREATE TABLE public.t${i} (id int primary key);\n`);
  sn.files.set(`public/indexes/t${i}_c1_idx.sql`, `CREATE INDEX t${i}_c1_idx ON public.t${i} (c1);\n`);
  sn.files.set(`public/constraints/t${i}.t${i}_pkey.sql`, `ALTER TABLE public.t${i} ADD PRIMARY KEY (id);\n`);
  sn.files.set(`public/constraints/t${i}.t${i}_parent_id_fkey.sql`, `ALTER TABLE public.t${i} ADD FOREIGN KEY (parent_id);\n`);
}

const browser = await launch();
const page = await browser.context.newPage();
page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
const tree = '[data-file-tree="schema"]';
const row = (path) => `${tree} [role="treeitem"][data-path="${path}"]`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} runs)`;

// Runs act() in the page and waits for the frame that shows `want`.
function timed(act, want) {
  return page.evaluate(
    ([actSrc, sel]) =>
      new Promise((resolve, reject) => {
        const t0 = performance.now();
        new Function(actSrc)();
        const tick = () => {
          if (document.querySelector(sel)) requestAnimationFrame(() => resolve(performance.now() - t0));
          else if (performance.now() - t0 > 20000) reject(new Error(`no ${sel}`));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    [act, want],
  );
}
const click = (sel) => `document.querySelector(${JSON.stringify(sel)}).click()`;
const gone = async (sel) => page.waitForFunction((s) => !document.querySelector(s), sel);

await page.goto(fake.url);
await page.waitForSelector('.side-tab:has-text("Schema")');
const t0 = Date.now();
// The Schema tab toggles its panel: click it only while the panel is closed.
if (!(await page.$(tree))) await page.click('.side-tab:has-text("Schema")');
await page.waitForSelector(row("public"), { timeout: 15_000 }).catch(async (e) => { await page.screenshot({ path: "/tmp/snap-tree.png" }); throw e; });
console.log(`listing        ${Date.now() - t0} ms (${sn.files.size} files, Schema tab to the top rows)`);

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
console.log(`expand schema  ${fmt(expandSchema)}`);
console.log(`expand tables  ${fmt(expandTables)} (${TABLES} rows)`);

await page.click(row('public'));
await page.click(row('public/tables'));
await page.waitForSelector(row('public/tables/t0.sql'));
const last = `public/tables/t${TABLES - 1}.sql`;
const scroll = await timed(`document.querySelector('${tree}').scrollTop = 1e9`, row(last));
console.log(`scroll to end  ${scroll.toFixed(1)} ms`);
await page.$eval(tree, (el) => (el.scrollTop = 0));

await page.focus(tree);
await page.keyboard.press('Control+f');
await page.waitForSelector('input[placeholder="Find"]');
const setFind = (text) =>
  `const el = document.querySelector('input[placeholder="Find"]'); el.value = ${JSON.stringify(text)}; el.dispatchEvent(new Event('input', { bubbles: true }))`;
const one = [];
const many = [];
const target = `t${TABLES - 7}`;
for (let i = 0; i < RUNS; i++) {
  one.push(await timed(setFind(`TABLE ${target}`), row(`public/tables/${target}.sql`)));
  await page.evaluate(setFind('zzzz-nothing'));
  await gone(row(`public/tables/${target}.sql`));
  many.push(await timed(setFind('TABLE t1'), row('public/tables/t1.sql')));
  await page.evaluate(setFind('zzzz-nothing'));
  await gone(row('public/tables/t1.sql'));
}
console.log(`filter one     ${fmt(one)}`);
console.log(`filter many    ${fmt(many)} ("TABLE t1")`);

await browser.close();
await fake.close();
const worst = Math.max(median(expandSchema), median(expandTables), median(one), median(many));
process.exit(worst >= 100 ? 1 : 0);
