// The production guard: decides whether SQL text writes, so that a connection
// marked "confirm writes" asks before it runs. The text is split into
// statements (quotes, dollar quotes and comments respected) and every
// statement is classified; the most severe verdict wins, so a write hidden
// behind a harmless first statement still asks.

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

const identStart = /[A-Za-z_\u0080-\uffff]/;
const identChar = /[A-Za-z0-9_$\u0080-\uffff]/;

/**
 * Splits SQL text at top-level semicolons. Strings ('...' with '' escapes and
 * E'...' with backslash escapes), quoted identifiers, dollar-quoted bodies,
 * line comments and nested block comments never split and never yield words.
 * Statements that hold no token (blank or comment only) are left out.
 */
export function splitStatements(sql: string): Statement[] {
  const out: Statement[] = [];
  let tokens: Token[] = [];
  let firstTok = -1;
  let lastTokEnd = 0;
  let depth = 0;
  let i = 0;
  const n = sql.length;

  const flush = () => {
    if (tokens.length > 0 && firstTok >= 0) {
      out.push({ start: firstTok, end: lastTokEnd, text: sql.slice(firstTok, lastTokEnd), tokens });
    }
    tokens = [];
    firstTok = -1;
    depth = 0;
  };
  const mark = (start: number, end: number) => {
    if (firstTok < 0) firstTok = start;
    lastTokEnd = end;
  };

  while (i < n) {
    const c = sql[i];
    const next = sql[i + 1];
    if (c === '-' && next === '-') {
      const nl = sql.indexOf('\n', i);
      i = nl < 0 ? n : nl + 1;
      continue;
    }
    if (c === '/' && next === '*') {
      let d = 1;
      i += 2;
      while (i < n && d > 0) {
        if (sql[i] === '/' && sql[i + 1] === '*') {
          d++;
          i += 2;
        } else if (sql[i] === '*' && sql[i + 1] === '/') {
          d--;
          i += 2;
        } else i++;
      }
      continue;
    }
    if (c === "'") {
      // E'...' and e'...' take backslash escapes; the prefix letter was
      // already read as a word, which we drop again.
      const prev = tokens[tokens.length - 1];
      const escapes =
        prev !== undefined && prev.kind === 'word' && prev.text === 'e' && lastTokEnd === i;
      if (escapes) tokens.pop();
      const start = escapes ? i - 1 : i;
      i++;
      while (i < n) {
        if (escapes && sql[i] === '\\') {
          i += 2;
          continue;
        }
        if (sql[i] === "'") {
          if (sql[i + 1] === "'") {
            i += 2;
            continue;
          }
          i++;
          break;
        }
        i++;
      }
      tokens.push({ kind: 'punct', text: "'", depth });
      mark(start, Math.min(i, n));
      continue;
    }
    if (c === '"') {
      const start = i;
      i++;
      while (i < n) {
        if (sql[i] === '"') {
          if (sql[i + 1] === '"') {
            i += 2;
            continue;
          }
          i++;
          break;
        }
        i++;
      }
      tokens.push({ kind: 'punct', text: '"', depth });
      mark(start, Math.min(i, n));
      continue;
    }
    if (c === '$' && !(i > 0 && identChar.test(sql[i - 1]))) {
      // $tag$ ... $tag$ (tag may be empty); $1 is a parameter, not a quote.
      let j = i + 1;
      if (j < n && identStart.test(sql[j]) && !/[0-9]/.test(sql[j])) {
        while (j < n && /[A-Za-z0-9_\u0080-\uffff]/.test(sql[j])) j++;
      }
      if (sql[j] === '$') {
        const tag = sql.slice(i, j + 1);
        const close = sql.indexOf(tag, j + 1);
        const start = i;
        i = close < 0 ? n : close + tag.length;
        tokens.push({ kind: 'punct', text: '$', depth });
        mark(start, i);
        continue;
      }
    }
    if (c === ';') {
      flush();
      i++;
      continue;
    }
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    if (identStart.test(c)) {
      const start = i;
      while (i < n && identChar.test(sql[i])) i++;
      tokens.push({ kind: 'word', text: sql.slice(start, i).toLowerCase(), depth });
      mark(start, i);
      continue;
    }
    if (c === '(') {
      tokens.push({ kind: 'punct', text: c, depth });
      depth++;
      mark(i, i + 1);
      i++;
      continue;
    }
    if (c === ')') {
      depth = Math.max(0, depth - 1);
      tokens.push({ kind: 'punct', text: c, depth });
      mark(i, i + 1);
      i++;
      continue;
    }
    tokens.push({ kind: 'punct', text: c, depth });
    mark(i, i + 1);
    i++;
  }
  flush();
  return out;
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
