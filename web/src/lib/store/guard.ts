// The production guard: decides whether SQL text writes, so that a connection
// marked "confirm writes" asks before it runs. The text is split into
// statements (quotes, dollar quotes and comments respected) and every
// statement is classified; the most severe verdict wins, so a write hidden
// behind a harmless first statement still asks.

import { splitSql, type LexToken } from '../sql/split';

export type WriteKind = 'none' | 'write' | 'dangerous';

export interface Token {
  kind: 'word' | 'punct';
  /** Lower-cased for words. */
  text: string;
  /** Parenthesis depth at the token. */
  depth: number;
}

export interface Statement {
  /** Offsets into the whole text: [start, end) without the closing semicolon. */
  start: number;
  end: number;
  text: string;
  tokens: Token[];
}

/**
 * Splits SQL text at top-level semicolons (the app's one splitter,
 * lib/sql/split.ts). Strings ('...' with '' escapes and E'...' with backslash
 * escapes), quoted identifiers, dollar-quoted bodies, line comments and nested
 * block comments never split and never yield words; each yields one
 * punctuation token ("'", '"' or "$"). Statements that hold no token (blank or
 * comment only) are left out.
 */
export function splitStatements(sql: string): Statement[] {
  return splitSql(sql).map((st) => ({
    start: st.start,
    end: st.end,
    text: st.text,
    tokens: st.tokens.map(guardToken),
  }));
}

function guardToken(t: LexToken): Token {
  switch (t.kind) {
    case 'word':
      return { kind: 'word', text: t.text.toLowerCase(), depth: t.depth };
    case 'string':
      return { kind: 'punct', text: "'", depth: t.depth };
    case 'quoted':
      return { kind: 'punct', text: '"', depth: t.depth };
    case 'dollar':
      return { kind: 'punct', text: '$', depth: t.depth };
    default:
      return { kind: 'punct', text: t.text, depth: t.depth };
  }
}

/** Verbs whose statement changes data or schema. */
const WRITE_VERBS = new Set([
  'insert',
  'update',
  'delete',
  'truncate',
  'drop',
  'alter',
  'create',
  'grant',
  'revoke',
  'merge',
  'comment',
  'reindex',
  'cluster',
  'vacuum',
  'refresh',
  // Run code or statements whose effect the text does not show.
  'do',
  'call',
  'execute',
]);

const DML = new Set(['insert', 'update', 'delete', 'merge']);

const rank: Record<WriteKind, number> = { none: 0, write: 1, dangerous: 2 };
const worse = (a: WriteKind, b: WriteKind): WriteKind => (rank[b] > rank[a] ? b : a);

function hasWord(tokens: Token[], word: string, from = 0, depth?: number): boolean {
  for (let k = from; k < tokens.length; k++) {
    const t = tokens[k];
    if (t.kind === 'word' && t.text === word && (depth === undefined || t.depth === depth)) return true;
  }
  return false;
}

/** Classifies one statement's tokens. */
export function classifyTokens(tokens: Token[]): WriteKind {
  let k = 0;
  while (k < tokens.length && tokens[k].kind === 'punct' && tokens[k].text === '(') k++;
  const first = tokens[k];
  if (!first || first.kind !== 'word') return 'none';
  const verb = first.text;
  const base = first.depth;

  if (verb === 'truncate') return 'dangerous';
  if (verb === 'update' || verb === 'delete') return hasWord(tokens, 'where', k + 1) ? 'write' : 'dangerous';
  if (WRITE_VERBS.has(verb)) return 'write';

  if (verb === 'with') {
    let dml = false;
    let unscoped = false;
    for (let m = k + 1; m < tokens.length; m++) {
      const t = tokens[m];
      if (t.kind === 'word' && DML.has(t.text)) {
        dml = true;
        if (t.text === 'update' || t.text === 'delete') unscoped = true;
      }
    }
    if (!dml) return hasWord(tokens, 'into', k + 1, base) ? 'write' : 'none';
    return unscoped && !hasWord(tokens, 'where', k + 1) ? 'dangerous' : 'write';
  }
  // COPY t FROM ... loads rows; COPY ... TO only reads.
  if (verb === 'copy') return hasWord(tokens, 'from', k + 1, base) ? 'write' : 'none';
  // SELECT ... INTO creates and fills a table.
  if (verb === 'select') return hasWord(tokens, 'into', k + 1, base) ? 'write' : 'none';
  // EXPLAIN ANALYZE really runs the statement it explains.
  if (verb === 'explain') {
    let m = k + 1;
    let analyze = false;
    while (m < tokens.length) {
      const t = tokens[m];
      if (t.kind === 'punct' && t.text === '(') {
        // option list
        m++;
        while (m < tokens.length && !(tokens[m].kind === 'punct' && tokens[m].text === ')' && tokens[m].depth === base)) {
          if (tokens[m].kind === 'word' && tokens[m].text === 'analyze') analyze = true;
          m++;
        }
        m++;
        continue;
      }
      if (t.kind === 'word' && (t.text === 'analyze' || t.text === 'analyse')) {
        analyze = true;
        m++;
        continue;
      }
      if (t.kind === 'word' && t.text === 'verbose') {
        m++;
        continue;
      }
      break;
    }
    return analyze ? classifyTokens(tokens.slice(m)) : 'none';
  }
  return 'none';
}

/** The verdict for a whole text: the most severe over its statements. */
export function classifyWrite(sql: string): WriteKind {
  let verdict: WriteKind = 'none';
  for (const st of splitStatements(sql)) {
    verdict = worse(verdict, classifyTokens(st.tokens));
    if (verdict === 'dangerous') break;
  }
  return verdict;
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
