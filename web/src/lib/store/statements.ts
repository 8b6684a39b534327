// The statements of the editor's text, where the editor itself needs them:
// which one statement "Explain" works on (the selection, or the statement
// under the cursor), decided before anything is sent. What a text does
// (whether it writes, whether a production connection asks first, whether
// it changes the schema) is the server's to decide, on PostgreSQL's parser.

import { splitSql } from '../sql/split';

export interface Statement {
  /** Offsets into the whole text: [start, end) without the closing semicolon. */
  start: number;
  end: number;
  text: string;
}

/**
 * Splits SQL text at top-level semicolons (the app's one splitter,
 * lib/sql/split.ts): strings, quoted identifiers, dollar-quoted bodies and
 * comments never split. Statements that hold no token (blank or comment
 * only) are left out.
 */
export function splitStatements(sql: string): Statement[] {
  return splitSql(sql).map((st) => ({ start: st.start, end: st.end, text: st.text }));
}

/**
 * The one statement to explain: the selection when it is not blank, else the
 * statement under the cursor (offset into the text). Fails when the chosen
 * text holds more than one statement.
 */
export function explainTarget(
  text: string,
  selection: { start: number; end: number } | null,
  cursor: number,
): { sql: string } | { error: string } {
  const sel = selection && selection.end > selection.start ? text.slice(selection.start, selection.end) : '';
  if (sel.trim() !== '') {
    const sts = splitStatements(sel);
    if (sts.length === 0) return { error: 'Nothing to explain: the selection holds no statement' };
    if (sts.length > 1) return { error: 'Explain works on one statement: select just one' };
    return { sql: sts[0].text };
  }
  const sts = splitStatements(text);
  if (sts.length === 0) return { error: 'Nothing to explain' };
  let pick = sts[0];
  for (const st of sts) {
    if (st.start <= cursor) pick = st;
  }
  return { sql: pick.text };
}
