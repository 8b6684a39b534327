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
