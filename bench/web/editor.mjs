// Prints the editor's timing figures in headless chromium, against the
// scripted fake server with a schema of 10,000 tables and 100,000 columns:
//   completion   keystroke to the suggestion list painted with the right
//                items (first letter of a word, later letters, after a dot)
//   5 MB script  paste to painted, the longest main-thread task after it,
//                and keystroke to the next frame while typing into it
//   long line    the same for one line of 200,000 characters, and for one
//                just under the tokenizer's line-length limit (5,000)
//
//   node bench/web/editor.mjs [tables]
//
// Exits non-zero when completion takes 50 ms or more (median of its runs) or
// a keystroke in the large texts takes longer than 100 ms.

import { launch } from '../../tests/e2e/browser.mjs';
import { startFakeApi } from '../../tests/e2e/fake-api.mjs';

const TABLES = Number(process.argv[2] ?? 10_000);
const ONLY_COMPLETION = !!process.env.ONLY_COMPLETION;
const COLUMNS_PER_TABLE = 10;

const fake = await startFakeApi();
fake.state.schema = [
  {
    name: 'public',
    tables: Array.from({ length: TABLES }, (_, i) => ({
      name: `table_${i}`,
      columns: Array.from({ length: COLUMNS_PER_TABLE }, (_, c) => ({ name: `column_${i}_${c}` })),
    })),
  },
];

const browser = await launch();
const page = await browser.context.newPage();
page.on('crash', () => console.log('page crashed'));
page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
// Every keydown leaves its time; each probe measures from the latest one.
await page.addInitScript(() => {
  window.__keyAt = 0;
  window.__answers = [];
  window.__frames = [];
  window.addEventListener(
    'keydown',
    () => {
      const t0 = performance.now();
      window.__keyAt = t0;
      // The frame after the key was handled (the editor paints in its own frame callback).
      requestAnimationFrame(() => setTimeout(() => window.__frames.push(performance.now() - t0), 0));
    },
    true,
  );
  window.__longTasks = [];
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
});

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} runs)`;

async function clearEditor() {
  await page.click('.editor-host .monaco-editor .view-lines');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
}

// Keystroke to the first frame that shows the suggestion list with `first` as its top row.
async function suggestAfterKey(key, first) {
  await page.keyboard.type(key);
  return page.evaluate(
    (want) =>
      new Promise((resolve, reject) => {
        const started = performance.now();
        const tick = () => {
          // Shown (the widget's "visible" class comes 100 ms later, for its fade-in).
          const widget = document.querySelector('.suggest-widget');
          const shown = widget && widget.offsetHeight > 0 && getComputedStyle(widget).visibility !== 'hidden';
          const row = shown ? widget.querySelector('.monaco-list-row[data-index="0"]') : null;
          const label = row?.getAttribute('aria-label') ?? '';
          if (label.startsWith(`${want},`)) {
            const mark = performance.getEntriesByName('quelt:completion').at(-1);
            const answered = mark && mark.startTime >= window.__keyAt ? mark.startTime - window.__keyAt : NaN;
            window.__answers.push({ answered, provider: mark?.detail?.ms ?? NaN, items: mark?.detail?.items ?? 0 });
            requestAnimationFrame(() => resolve(performance.now() - window.__keyAt));
          }
          else if (performance.now() - started > 5000) reject(new Error(`no suggestion ${want} (top row: ${label})`));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    first,
  );
}

async function typingLatency(count) {
  await page.evaluate(() => (window.__frames = []));
  for (let i = 0; i < count; i++) {
    await page.keyboard.type('x');
    await page.waitForTimeout(30);
  }
  await page.waitForTimeout(100);
  return page.evaluate(() => window.__frames.slice());
}

// Replaces the editor's text by pasting, as a person would; returns the time to the painted result.
async function paste(text, expectLine) {
  await clearEditor();
  await page.evaluate(() => (window.__longTasks = []));
  return page.evaluate(
    ([t, want]) =>
      new Promise((resolve) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', t);
        const t0 = performance.now();
        document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
        const tick = () => {
          const nums = [...document.querySelectorAll('.editor-host .monaco-editor .line-numbers')].map((n) => Number(n.textContent));
          if (nums.includes(want)) requestAnimationFrame(() => resolve(performance.now() - t0));
          else requestAnimationFrame(tick);
        };
        tick();
      }),
    [text, expectLine],
  );
}

async function longestTaskSince(ms) {
  await page.waitForTimeout(ms);
  const tasks = await page.evaluate(() => window.__longTasks);
  return tasks.length ? Math.max(...tasks.map((t) => t.ms)) : 0;
}

await page.goto(fake.url);
await page.waitForSelector('.editor-host .monaco-editor .view-lines');
// A first run opens the tab's session, which loads the schema.
await clearEditor();
await page.keyboard.type('select 1');
await page.keyboard.press('Control+Enter');
await page.waitForFunction(() => document.querySelector('.stmt header, .results'), null, { timeout: 30_000 });
const t0 = Date.now();
while (!fake.state.requests.some((r) => r.path.endsWith('/schema')) && Date.now() - t0 < 20_000) await page.waitForTimeout(50);
await page.waitForTimeout(1500);

// Completion.
const firstLetter = [];
const laterLetters = [];
const afterDot = [];
for (let run = 0; run < 7; run++) {
  await clearEditor();
  await page.keyboard.type('select * from ');
  await page.waitForTimeout(50);
  firstLetter.push(await suggestAfterKey('t', 'table_0'));
  laterLetters.push(await suggestAfterKey('a', 'table_0'));
  laterLetters.push(await suggestAfterKey('b', 'table_0'));
  laterLetters.push(await suggestAfterKey(`le_${run + 1}2`, `table_${run + 1}2`));
  await page.keyboard.press('Escape');
  await page.keyboard.type(' t where ');
  afterDot.push(await suggestAfterKey('t.', `column_${run + 1}2_0`));
  await page.keyboard.press('Escape');
  await clearEditor();
  await page.keyboard.type('select * from ');
  afterDot.push(await suggestAfterKey('public.', 'table_0'));
  await page.keyboard.press('Escape');
}

const answers = await page.evaluate(() => window.__answers);
const answered = answers.map((a) => a.answered).filter((x) => !Number.isNaN(x));
const providerMs = answers.map((a) => a.provider).filter((x) => !Number.isNaN(x));
const itemCounts = answers.map((a) => a.items);
const completionSummary = [
  `completion, keystroke to the provider's answer: ${fmt(answered)}; the provider itself: ${fmt(providerMs)}; items per answer: ${Math.min(...itemCounts)}..${Math.max(...itemCounts)}`,
  `completion, keystroke to the list painted, first letter of a word: ${fmt(firstLetter)}`,
  `completion, keystroke to the list painted, later letters: ${fmt(laterLetters)}`,
  `completion, keystroke to the list painted, after a dot (columns of an alias, tables of a schema): ${fmt(afterDot)}`,
];
if (ONLY_COMPLETION) {
  console.log(completionSummary.join('\n'));
  process.exit(0);
}
// A 5 MB script.
const stmt = (i) => `select o.id, o.total, 'row ${i}' as label, now() - interval '1 day' from orders o where o.id = ${i}; -- ${i}\n`;
let big = '';
for (let i = 0; big.length < 5 * 1024 * 1024; i++) big += stmt(i);
const bigLines = big.split('\n').length;
const pasteBig = await paste(big, 1);
const bigTask = await longestTaskSince(3000);
await page.keyboard.press('Control+End');
const bigTypingEnd = await typingLatency(20);
await page.keyboard.press('Control+Home');
const bigTypingStart = await typingLatency(20);
// Paging down through it.
await page.evaluate(() => (window.__frames = []));
for (let i = 0; i < 20; i++) {
  await page.keyboard.press('PageDown');
  await page.waitForTimeout(30);
}
await page.waitForTimeout(100);
const bigPaging = await page.evaluate(() => window.__frames.slice());

// One line of 200,000 characters, then one just under the tokenizer's limit (5,000).
const longLine = (n) => {
  let s = '';
  for (let i = 0; s.length < n; i++) s += `col_${i}, 'text ${i}', ${i}.5, `;
  return s.slice(0, n);
};
const pasteLong = await paste(longLine(200_000), 1);
const longTask = await longestTaskSince(2000);
await page.keyboard.press('End');
const longTypingEnd = await typingLatency(20);
await page.keyboard.press('Home');
const longTypingStart = await typingLatency(20);
const pasteNear = await paste(`select ${longLine(4_990)}`, 1);
const nearTask = await longestTaskSince(1000);
await page.keyboard.press('Home');
const nearTyping = await typingLatency(20);

console.log(`schema: ${TABLES.toLocaleString('en-US')} tables, ${(TABLES * COLUMNS_PER_TABLE).toLocaleString('en-US')} columns`);
console.log(completionSummary.join('\n'));
console.log(`5 MB script (${(big.length / 1048576).toFixed(1)} MiB, ${bigLines.toLocaleString('en-US')} lines): pasted and painted in ${pasteBig.toFixed(0)} ms; longest task in the 3 s after: ${bigTask.toFixed(0)} ms`);
console.log(`  keystroke to next frame at the end: ${fmt(bigTypingEnd)}; at the start: ${fmt(bigTypingStart)}`);
console.log(`  page down to next frame: ${fmt(bigPaging)}`);
console.log(`200,000-character line: pasted and painted in ${pasteLong.toFixed(0)} ms; longest task in the 2 s after: ${longTask.toFixed(0)} ms`);
console.log(`  keystroke to next frame at its end: ${fmt(longTypingEnd)}; at its start: ${fmt(longTypingStart)}`);
console.log(`4,997-character line (tokenized): pasted in ${pasteNear.toFixed(0)} ms; longest task after: ${nearTask.toFixed(0)} ms; keystroke to next frame: ${fmt(nearTyping)}`);

await browser.close();
await fake.close();

const slowTyping = [bigTypingEnd, bigTypingStart, bigPaging, longTypingEnd, longTypingStart, nearTyping].some((xs) => median(xs) > 100);
if (median(firstLetter) >= 50 || median(laterLetters) >= 50 || median(afterDot) >= 50 || slowTyping) {
  console.log('FAIL: over budget (completion 50 ms, typing 100 ms)');
  process.exit(1);
}
