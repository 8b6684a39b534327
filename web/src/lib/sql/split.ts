// The app's one SQL lexer and statement splitter, read the way PostgreSQL's
// lexer reads a text: '...' strings ('' inside), E'...' strings (backslash
// escapes; only when the E starts a token, so name'...' is a name and a
// standard string), "..." identifiers, $tag$...$tag$ bodies, -- comments and
// nested /* */ comments. Comments yield no token; nothing inside a literal
// yields a word or splits. The editor reads SQL through it: the statement
// that Explain works on and the completion scanner's tokens. Whether a text
// writes is the server's to decide, on PostgreSQL's parser.

export type LexKind = 'word' | 'quoted' | 'string' | 'dollar' | 'number' | 'punct';

export interface LexToken {
  kind: LexKind;
  /**
   * A word as written; a quoted identifier's name (quotes removed, "" made
   * one); a literal's or number's text as written; a punctuation character.
   */
  text: string;
  /** Offsets into the text: [start, end). */
  start: number;
  end: number;
  /** Parenthesis depth at the token ("(" and its ")" are at the outer depth). */
  depth: number;
}

const identStart = /[A-Za-z_\u0080-\uffff]/;
const identChar = /[A-Za-z0-9_$\u0080-\uffff]/;
const tagChar = /[A-Za-z0-9_\u0080-\uffff]/;
const space = /[ \t\n\r\f\v]/;

// The end of a quoted text whose opening quote is at i; with escapes, a
// backslash takes the next character along. Unterminated: the text's end.
function quotedEnd(sql: string, i: number, q: string, escapes: boolean): number {
  const n = sql.length;
  i++;
  while (i < n) {
    const c = sql[i];
    if (escapes && c === '\\') i += 2;
    else if (c === q) {
      if (sql[i + 1] !== q) return i + 1;
      i += 2;
    } else i++;
  }
  return n;
}

/** The tokens of a text; ";" is a punctuation token. */
export function lexSql(sql: string): LexToken[] {
  const out: LexToken[] = [];
  const n = sql.length;
  let depth = 0;
  let i = 0;
  const push = (kind: LexKind, text: string, start: number, end: number) =>
    out.push({ kind, text, start, end: Math.min(end, n), depth });
  while (i < n) {
    const c = sql[i];
    const next = sql[i + 1];
    if (space.test(c)) {
      i++;
      continue;
    }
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
    if (identStart.test(c)) {
      let j = i + 1;
      while (j < n && identChar.test(sql[j])) j++;
      if (j === i + 1 && (c === 'e' || c === 'E') && sql[j] === "'") {
        const end = quotedEnd(sql, j, "'", true);
        push('string', sql.slice(i, end), i, end);
        i = end;
        continue;
      }
      push('word', sql.slice(i, j), i, j);
      i = j;
      continue;
    }
    if (c >= '0' && c <= '9') {
      // A number, with whatever letters stick to it ("1e5", "0x1f").
      let j = i + 1;
      while (j < n && identChar.test(sql[j]) && sql[j] !== '$') j++;
      push('number', sql.slice(i, j), i, j);
      i = j;
      continue;
    }
    if (c === "'") {
      const end = quotedEnd(sql, i, "'", false);
      push('string', sql.slice(i, end), i, end);
      i = end;
      continue;
    }
    if (c === '"') {
      const end = quotedEnd(sql, i, '"', false);
      const closed = end - i >= 2 && sql[end - 1] === '"';
      const inner = sql.slice(i + 1, closed ? end - 1 : end).replaceAll('""', '"');
      push('quoted', inner, i, end);
      i = end;
      continue;
    }
    if (c === '$') {
      // $tag$ ... $tag$ (the tag may be empty and never begins with a
      // digit: $1 is a parameter). A $ inside a word was read with the word.
      let j = i + 1;
      if (j < n && identStart.test(sql[j])) {
        while (j < n && tagChar.test(sql[j])) j++;
      }
      if (sql[j] === '$') {
        const tag = sql.slice(i, j + 1);
        const close = sql.indexOf(tag, j + 1);
        const end = close < 0 ? n : close + tag.length;
        push('dollar', sql.slice(i, end), i, end);
        i = end;
        continue;
      }
    }
    if (c === ')') depth = Math.max(0, depth - 1);
    push('punct', c, i, i + 1);
    if (c === '(') depth++;
    i++;
  }
  return out;
}

export interface SplitStatement {
  /** Offsets into the whole text: [start, end) of its tokens, without the closing semicolon. */
  start: number;
  end: number;
  text: string;
  /** Its tokens; depths count from the statement's start. */
  tokens: LexToken[];
}

/**
 * Splits a text at semicolons outside literals and comments, inside
 * parentheses too. Statements that hold no token (blank or comment only)
 * are left out.
 */
export function splitSql(sql: string): SplitStatement[] {
  const out: SplitStatement[] = [];
  let tokens: LexToken[] = [];
  let depth = 0;
  const flush = () => {
    if (tokens.length > 0) {
      const start = tokens[0].start;
      const end = tokens[tokens.length - 1].end;
      out.push({ start, end, text: sql.slice(start, end), tokens });
    }
    tokens = [];
    depth = 0;
  };
  for (const t of lexSql(sql)) {
    if (t.kind === 'punct' && t.text === ';') {
      flush();
      continue;
    }
    // The depth starts again with each statement.
    if (t.kind === 'punct' && t.text === ')') depth = Math.max(0, depth - 1);
    tokens.push(t.depth === depth ? t : { ...t, depth });
    if (t.kind === 'punct' && t.text === '(') depth++;
  }
  flush();
  return out;
}
