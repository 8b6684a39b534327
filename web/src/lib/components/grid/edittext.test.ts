import { describe, expect, test } from 'vitest';
import { applyShownEdit, lineCount, shownText } from './edittext';

/** Types into the shown text of value at a position, over del characters, and applies that to value (the caret ends after the typed text). */
function edit(value: string, at: number, del: number, typed: string): string {
  const before = shownText(value);
  const after = before.slice(0, at) + typed + before.slice(at + del);
  return applyShownEdit(value, before, after, at + typed.length);
}

describe('a cell value edited through the shown text', () => {
  test.each([
    // value, shown position, characters removed there, text typed, result
    ['line1\nline2', 11, 0, 'X', 'line1\nline2X'],
    ['line1\r\nline2', 11, 0, 'X', 'line1\r\nline2X'],
    ['line1\r\nline2', 11, 0, '\n', 'line1\r\nline2\n'],
    ['a\rb', 3, 0, 'c', 'a\rbc'],
    ['a\r\nb\r\nc', 0, 0, '>', '>a\r\nb\r\nc'],
    // A new line beside an old CR LF keeps the old one as it was.
    ['a\r\nb', 2, 0, '\n', 'a\r\n\nb'],
    ['a\r\nb', 1, 0, '\n', 'a\n\r\nb'],
    // Removing the shown line break removes its CR LF.
    ['a\r\nb', 1, 1, '', 'ab'],
    ['a\r\n\r\nb', 2, 1, '', 'a\r\nb'],
    // Tabs, trailing blanks and characters beyond the BMP stay.
    ['\tx  \r\n😀 ', 7, 0, 'y', '\tx  \r\n😀y '],
    ['😀😀', 2, 2, '🎉', '😀🎉'],
    ['', 0, 0, 'new', 'new'],
    ['abc', 0, 3, '', ''],
  ])('%j: at %i, remove %i, type %j', (value, at, del, typed, want) => expect(edit(value, at, del, typed)).toBe(want));

  test('without the caret, a change that could sit in two places goes to the later one', () => {
    expect(applyShownEdit('a\r\nb', 'a\nb', 'a\n\nb')).toBe('a\r\n\nb');
    expect(applyShownEdit('a\r\nb', 'a\nb', 'a\n\nb', 2)).toBe('a\n\r\nb');
  });

  test('an untouched value is the value itself', () => {
    const v = 'x\r\ny\rz\n';
    expect(applyShownEdit(v, shownText(v), shownText(v))).toBe(v);
  });

  test('the shown text and its lines', () => {
    expect(shownText('a\r\nb\rc\nd')).toBe('a\nb\nc\nd');
    expect(lineCount('')).toBe(1);
    expect(lineCount('a\nb\n')).toBe(3);
  });
});
