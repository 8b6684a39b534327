// The tables that the statement around the cursor names, with their aliases,
// so that "o." completes the columns of the table behind "orders o". A small
// scanner over the app's SQL lexer: it skips comments, literals and
// dollar-quoted text and looks at FROM, JOIN, UPDATE and INTO lists. It only
// needs to be right for the common shapes; anything it cannot read simply
// binds nothing.

import { lexSql } from '../../sql/split';

export interface TableBinding {
  schema?: string;
  table: string;
}

type Tok = { kind: 'word' | 'quoted' | 'punct'; text: string };

/** Tokens of a text (lib/sql/split.ts), comments and literals left out; ";" is kept as punctuation. */
export function sqlTokens(text: string): Tok[] {
  const out: Tok[] = [];
  for (const t of lexSql(text)) {
    if (t.kind === 'string' || t.kind === 'dollar') continue;
    out.push({ kind: t.kind === 'word' || t.kind === 'quoted' ? t.kind : 'punct', text: t.text });
  }
  return out;
}

// Words that end a table reference where an alias could stand.
const NOT_ALIAS = new Set([
  'where', 'join', 'inner', 'left', 'right', 'full', 'outer', 'cross', 'natural', 'lateral', 'on', 'using',
  'group', 'order', 'having', 'limit', 'offset', 'fetch', 'for', 'window', 'union', 'intersect', 'except',
  'set', 'values', 'select', 'returning', 'default', 'tablesample', 'with', 'as', 'from', 'into', 'only',
  'when', 'then', 'else', 'end', 'do', 'and', 'or', 'not',
]);

const fold = (t: Tok) => (t.kind === 'quoted' ? t.text : t.text.toLowerCase());
const isName = (t: Tok | undefined) => !!t && (t.kind === 'quoted' || t.kind === 'word');

/**
 * The names that the statement holding the cursor binds: each alias, and
 * each table under its own name, mapped to the table. The statement is the
 * text between the last ";" before the cursor and the first one after it.
 */
export function scanStatement(textBefore: string, textAfter: string): Map<string, TableBinding> {
  const before = sqlTokens(textBefore);
  let start = 0;
  for (let k = before.length - 1; k >= 0; k--) {
    if (before[k].kind === 'punct' && before[k].text === ';') {
      start = k + 1;
      break;
    }
  }
  const after = sqlTokens(textAfter);
  let end = after.findIndex((t) => t.kind === 'punct' && t.text === ';');
  if (end < 0) end = after.length;
  const toks = [...before.slice(start), ...after.slice(0, end)];
  const out = new Map<string, TableBinding>();

  // One table reference at toks[i]: [schema .] table [[AS] alias]. Returns the index after it.
  const reference = (i: number): number => {
    if (toks[i]?.kind === 'word' && toks[i].text.toLowerCase() === 'only') i++;
    if (!isName(toks[i]) || (toks[i].kind === 'word' && NOT_ALIAS.has(toks[i].text.toLowerCase()))) return i;
    let schema: string | undefined;
    let table = toks[i].text;
    let j = i + 1;
    if (toks[j]?.text === '.' && toks[j].kind === 'punct') {
      if (!isName(toks[j + 1])) return j + 1;
      schema = table;
      table = toks[j + 1].text;
      j += 2;
    }
    // A function in FROM (generate_series(...) g) binds no table.
    if (toks[j]?.kind === 'punct' && toks[j].text === '(') return j;
    const binding: TableBinding = schema === undefined ? { table } : { schema, table };
    const own = toks[schema === undefined ? i : i + 2];
    out.set(fold(own), binding);
    let aliasTok: Tok | undefined;
    if (toks[j]?.kind === 'word' && toks[j].text.toLowerCase() === 'as' && isName(toks[j + 1])) {
      aliasTok = toks[j + 1];
      j += 2;
    } else if (isName(toks[j]) && !(toks[j].kind === 'word' && NOT_ALIAS.has(toks[j].text.toLowerCase()))) {
      aliasTok = toks[j];
      j++;
    }
    if (aliasTok) out.set(fold(aliasTok), binding);
    return j;
  };

  for (let i = 0; i < toks.length; i++) {
    const t = toks[i];
    if (t.kind !== 'word') continue;
    const w = t.text.toLowerCase();
    if (w === 'from' || w === 'join' || w === 'update' || w === 'into' || w === 'using') {
      let j = reference(i + 1);
      // FROM a x, b y: a list of references.
      while (w === 'from' && toks[j]?.kind === 'punct' && toks[j].text === ',') j = reference(j + 1);
      i = Math.max(i, j - 1);
    }
  }
  return out;
}
