// Names the desktop menu and the toolbar send, mapped to Monaco's actions.

export const EDITOR_ACTIONS: Record<string, string> = {
  find: 'actions.find',
  replace: 'editor.action.startFindReplaceAction',
  commentLine: 'editor.action.commentLine',
  blockComment: 'editor.action.blockComment',
  expandSelection: 'editor.action.smartSelect.expand',
  shrinkSelection: 'editor.action.smartSelect.shrink',
  selectToBracket: 'editor.action.selectToBracket',
  copyLineUp: 'editor.action.copyLinesUpAction',
  copyLineDown: 'editor.action.copyLinesDownAction',
  moveLineUp: 'editor.action.moveLinesUpAction',
  moveLineDown: 'editor.action.moveLinesDownAction',
  duplicateSelection: 'editor.action.duplicateSelection',
  cursorAbove: 'editor.action.insertCursorAbove',
  cursorBelow: 'editor.action.insertCursorBelow',
  cursorLineEnds: 'editor.action.insertCursorAtEndOfEachLineSelected',
  nextOccurrence: 'editor.action.addSelectionToNextFindMatch',
  prevOccurrence: 'editor.action.addSelectionToPreviousFindMatch',
  selectAllOccurrences: 'editor.action.selectHighlights',
};

export interface ToolState {
  selection: boolean;
  canUndo: boolean;
  canRedo: boolean;
  line: number;
  col: number;
  selLines: number;
  selChars: number;
}

export const emptyToolState: ToolState = {
  selection: false,
  canUndo: false,
  canRedo: false,
  line: 1,
  col: 1,
  selLines: 0,
  selChars: 0,
};

export interface EditorOptionsFromSettings {
  fontSize: number;
  tabSize: number;
  insertSpaces: boolean;
  renderWhitespace: string;
  wordWrap: string;
  lineNumbers: string;
  minimap: boolean;
  smoothScrolling: boolean;
}

/** The selection-extension rule of "selectLine": whole lines, ending at the next line's start. */
export function selectLineRange(
  sel: { startLineNumber: number; endLineNumber: number; endColumn: number },
  lineCount: number,
  lineMaxColumn: (line: number) => number,
): { startLineNumber: number; startColumn: number; endLineNumber: number; endColumn: number } {
  // A selection that ends at column 1 of a line does not cover that line.
  const last = sel.endColumn === 1 && sel.endLineNumber > sel.startLineNumber ? sel.endLineNumber - 1 : sel.endLineNumber;
  if (last >= lineCount) {
    return { startLineNumber: sel.startLineNumber, startColumn: 1, endLineNumber: lineCount, endColumn: lineMaxColumn(lineCount) };
  }
  return { startLineNumber: sel.startLineNumber, startColumn: 1, endLineNumber: last + 1, endColumn: 1 };
}
