// Layout checks of the app's shell that browser engines have been seen to
// disagree on, run in the page (chromium through playwright, WebKitGTK in
// the desktop window). window.queltLayoutCheck() gives null until the side
// bar and at least one connection row with a badge are shown, then
// { problems: [...], tabs: [...], feet: [...] }; no problems means the page
// is laid out as meant.
window.queltLayoutCheck = function () {
  const tabs = [...document.querySelectorAll('.sidebar .side-tab')];
  const feet = [...document.querySelectorAll('.sidebar .foot .badge, .sidebar .foot .when')];
  if (tabs.length === 0 || !feet.some((e) => e.classList.contains('badge'))) return null;
  const problems = [];
  const box = (e) => {
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
  };
  const tabFigures = tabs.map((tab) => {
    const label = tab.querySelector('.side-label') ?? tab;
    const text = label.textContent.trim();
    const t = tab.getBoundingClientRect(), l = label.getBoundingClientRect();
    const f = { text, tab: box(tab), label: box(label), scroll: [tab.scrollWidth, tab.scrollHeight], client: [tab.clientWidth, tab.clientHeight] };
    // The label runs vertically, wholly inside its tab, nothing scrolled away.
    if (!(l.height > l.width)) problems.push(`side label "${text}" is not vertical (${f.label.w}x${f.label.h})`);
    if (l.top < t.top - 0.5 || l.bottom > t.bottom + 0.5 || l.left < t.left - 0.5 || l.right > t.right + 0.5)
      problems.push(`side label "${text}" sticks out of its tab`);
    if (tab.scrollHeight > tab.clientHeight || tab.scrollWidth > tab.clientWidth)
      problems.push(`side tab "${text}" clips its label (scroll ${f.scroll}, client ${f.client})`);
    // Its full text (uppercase letters are at least 5 px tall along the run).
    if (l.height < text.length * 5) problems.push(`side label "${text}" is ${f.label.h} px long, too short for its text`);
    return f;
  });
  const footFigures = feet.map((e) => {
    const fontSize = parseFloat(getComputedStyle(e).fontSize);
    const f = { text: e.textContent.trim(), kind: e.classList.contains('badge') ? 'badge' : 'when', box: box(e), fontSize };
    // One line: less than two lines' height, and its text not cut.
    if (f.box.h >= fontSize * 2.2) problems.push(`${f.kind} "${f.text}" wraps (${f.box.w}x${f.box.h})`);
    // A badge is never cut; the time only when the row has no room left
    // for it: the file name after it has given all its width, or (without
    // one) the time reaches the row's end.
    if (e.scrollWidth > e.clientWidth) {
      const src = e.parentElement.querySelector('.src');
      const foot = e.parentElement.getBoundingClientRect();
      const room = src ? src.getBoundingClientRect().width > 1 : e.getBoundingClientRect().right < foot.right - 2;
      if (f.kind === 'badge' || room) problems.push(`${f.kind} "${f.text}" is cut`);
    }
    const row = e.closest('.foot')?.getBoundingClientRect();
    if (row && e.getBoundingClientRect().right > row.right + 0.5) problems.push(`${f.kind} "${f.text}" sticks out of its row`);
    return f;
  });
  return { problems, tabs: tabFigures, feet: footFigures };
};

// The monospace font as drawn: the editor's computed family, whether the
// bundled Droid Sans Mono face has loaded, and whether text in the editor's
// family measures exactly as in Droid Sans Mono alone (a fallback family
// gives other glyph boxes).
window.queltFontCheck = async function () {
  let lines = null;
  for (let i = 0; i < 600 && !lines; i++) {
    lines = document.querySelector('.editor-host .monaco-editor .view-lines');
    if (!lines) await new Promise((ok) => setTimeout(ok, 100));
  }
  if (!lines) return null;
  await document.fonts.ready;
  const family = getComputedStyle(lines).fontFamily;
  const faces = [...document.fonts].filter((f) => /Droid Sans Mono/.test(f.family));
  const loaded = faces.some((f) => f.status === 'loaded');
  const ctx = document.createElement('canvas').getContext('2d');
  const sample = 'Quelt {select} 0Oo1lI|gjy@#';
  const figures = (font) => {
    ctx.font = font;
    const m = ctx.measureText(sample);
    return [m.width, m.actualBoundingBoxAscent, m.actualBoundingBoxDescent, m.actualBoundingBoxLeft, m.actualBoundingBoxRight].map((v) => Math.round(v * 100) / 100);
  };
  const drawn = figures(`13px ${family}`);
  const droid = figures('13px "Droid Sans Mono"');
  const problems = [];
  if (!loaded) problems.push(`the Droid Sans Mono face is not loaded (${faces.map((f) => f.status).join(',') || 'no face'})`);
  if (drawn.join() !== droid.join()) problems.push(`the editor's font measures ${drawn} where Droid Sans Mono measures ${droid}`);
  return { problems, family, loaded, drawn, droid };
};

// The result grid on screen: Ctrl+End from a cell in view must bring the
// last row wholly into view (also at the scaled end of a long result), and
// the in-cell editor opened on cell (editRow, editCol) must offer at least
// the column's width of text with its buttons beside the text field, also
// once `type` is typed into it. Keys and clicks are dispatched to the grid's
// own handlers. With `leaveOpen` the editor stays open afterwards.
window.queltGridCheck = async function ({ editRow = 0, editCol = 0, type = '', leaveOpen = false } = {}) {
  const frames = (n) => new Promise((ok) => (function f(i) { i ? requestAnimationFrame(() => f(i - 1)) : ok(); })(n));
  const until = async (what, cond, tries = 400) => {
    for (let i = 0; i < tries; i++) {
      const v = cond();
      if (v) return v;
      await new Promise((ok) => setTimeout(ok, 100));
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const problems = [];
  await until('the run to end', () => !window.__queltStore?.tabs.active?.running, 3000);
  const grid = await until('the grid', () => document.querySelector('.grid[role="grid"]'));
  const rowCount = Number(grid.getAttribute('aria-rowcount'));
  const first = await until('a cell', () => grid.querySelector('tr.row td[data-r][data-c="0"]'));
  const key = (k, opts = {}) => grid.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...opts }));
  first.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
  window.dispatchEvent(new MouseEvent('mouseup', { button: 0 }));
  key('End', { ctrlKey: true });
  const last = rowCount - 1;
  const lastCol = grid.querySelectorAll('thead th[data-c]').length - 1;
  const lastCell = await until(`row ${rowCount}`, () => grid.querySelector(`td[data-r="${last}"][data-c="${lastCol}"]`));
  await frames(3);
  const g = grid.getBoundingClientRect();
  const head = grid.querySelector('thead th').getBoundingClientRect();
  const cell = lastCell.getBoundingClientRect();
  const scroll = { top: Math.round(grid.scrollTop), max: grid.scrollHeight - grid.clientHeight };
  const viewBottom = g.top + grid.clientTop + grid.clientHeight;
  const heights = [...new Set([...grid.querySelectorAll('tr.row')].map((tr) => Math.round(tr.getBoundingClientRect().height * 100) / 100))];
  const endFigures = {
    rowCount,
    cell: [Math.round(cell.top), Math.round(cell.bottom)],
    view: [Math.round(head.bottom), Math.round(viewBottom)],
    scroll,
    rows: heights,
    head: Math.round(head.height * 100) / 100,
    table: Math.round(grid.querySelector('table').getBoundingClientRect().height),
    client: grid.clientHeight,
    thead: grid.querySelector('thead').offsetHeight,
    spacers: [...grid.querySelectorAll('tr.spacer')].map((tr) => [Math.round(tr.getBoundingClientRect().height), parseFloat(tr.style.height)]),
  };
  if (cell.top < head.bottom - 0.5 || cell.bottom > viewBottom + 0.5)
    problems.push(`after Ctrl+End row ${rowCount} spans ${endFigures.cell} outside the rows' view ${endFigures.view}`);
  if (!lastCell.classList.contains('sel')) problems.push(`after Ctrl+End row ${rowCount} is not selected`);

  // The editor, from the grid's top again.
  key('Home', { ctrlKey: true });
  const td = await until(`cell ${editRow},${editCol}`, () => grid.querySelector(`td[data-r="${editRow}"][data-c="${editCol}"]`));
  await frames(2);
  const value = td.textContent.trim();
  const tdBox = td.getBoundingClientRect();
  td.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
  const input = await until('the editor', () => grid.querySelector('.editor textarea'));
  await frames(2);
  const ib = input.getBoundingClientRect();
  const buttons = [...grid.querySelectorAll('.editor button')].map((b) => b.getBoundingClientRect());
  const cs = getComputedStyle(input);
  const textRoom = input.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  const editor = {
    value,
    column: Math.round(tdBox.width),
    input: Math.round(ib.width),
    textRoom: Math.round(textRoom),
    scroll: [input.scrollWidth, input.clientWidth],
    at: [Math.round(ib.left), Math.round(ib.right)],
    buttons: buttons.map((b) => Math.round(b.left)),
  };
  if (textRoom < tdBox.width - 12 - 0.5) problems.push(`the editor's text room is ${editor.textRoom} px in a ${editor.column} px column`);
  if (input.scrollWidth > input.clientWidth) problems.push(`the editor hides part of "${value}" (scroll ${editor.scroll})`);
  if (buttons.length !== 2 || buttons.some((b) => b.left < ib.right - 0.5)) problems.push(`the editor's buttons overlap its text field (${editor.buttons} vs ${Math.round(ib.right)})`);
  if (ib.right + 0.5 < tdBox.right && ib.left > tdBox.left + 0.5) problems.push('the text field does not cover its cell');
  if (type) {
    input.value = type;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await frames(3);
    const typed = grid.querySelector('.editor textarea');
    const tb = typed.getBoundingClientRect();
    const tbuttons = [...grid.querySelectorAll('.editor button')].map((b) => b.getBoundingClientRect());
    editor.typed = { text: type, scroll: [typed.scrollWidth, typed.clientWidth], at: [Math.round(tb.left), Math.round(tb.right)], buttons: tbuttons.map((b) => Math.round(b.left)) };
    if (typed.scrollWidth > typed.clientWidth) problems.push(`the editor hides part of the typed "${type}" (scroll ${editor.typed.scroll})`);
    if (tbuttons.some((b) => b.left < tb.right - 0.5)) problems.push(`the editor's buttons overlap the typed text (${editor.typed.buttons} vs ${Math.round(tb.right)})`);
  }
  if (!leaveOpen) {
    grid.querySelector('.editor textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await until('the editor to close', () => !grid.querySelector('.editor'));
  }
  return { problems, end: endFigures, editor };
};
