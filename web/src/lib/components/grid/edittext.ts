// A cell's value edited in a textarea without losing what the user did not
// touch. A textarea reads back every CR LF and lone CR of its value as LF,
// so the value cannot go through it and back; instead each change of the
// shown text is applied to the value itself, where everything outside the
// changed stretch stays as it was, line breaks included.

/** The text a textarea shows for a value: its CR LF and lone CR as LF. */
export function shownText(value: string): string {
  return value.replace(/\r\n?/g, '\n');
}

/** The index in value after the first n characters of its shown text. */
function valueIndex(value: string, n: number): number {
  let i = 0;
  for (let k = 0; k < n && i < value.length; k++) i += value[i] === '\r' && value[i + 1] === '\n' ? 2 : 1;
  return i;
}

/**
 * The value after the shown text went from before to after: the stretch
 * that differs (between the longest common start and the longest common
 * end) is replaced by what was typed; the rest of the value is kept as it
 * is. before must be shownText(value). caret, the textarea's cursor after
 * the change, places a change that could sit in more than one place (a line
 * break typed beside another): the typed text ends there.
 */
export function applyShownEdit(value: string, before: string, after: string, caret?: number): string {
  if (before === after) return value;
  const most = Math.min(before.length, after.length);
  const same = (i: number, j: number) => before.charCodeAt(i) === after.charCodeAt(j);
  let start = 0;
  let end = 0;
  if (caret === undefined) {
    while (start < most && same(start, start)) start++;
    while (end < most - start && same(before.length - 1 - end, after.length - 1 - end)) end++;
  } else {
    const endMost = Math.min(most, Math.max(0, after.length - caret));
    while (end < endMost && same(before.length - 1 - end, after.length - 1 - end)) end++;
    while (start < most - end && same(start, start)) start++;
  }
  const from = valueIndex(value, start);
  const to = valueIndex(value, before.length - end);
  return value.slice(0, from) + after.slice(start, after.length - end) + value.slice(to);
}

/** Lines of the shown text, for the editor's height. */
export function lineCount(shown: string): number {
  let n = 1;
  for (let i = shown.indexOf('\n'); i >= 0; i = shown.indexOf('\n', i + 1)) n++;
  return n;
}
