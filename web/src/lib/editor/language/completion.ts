// Schema completion for the PostgreSQL languages, as plain functions over the
// completion map, so that the choice of items is tested without an editor.
//
// The map holds each schema name mapped to its tables (table name -> column
// names) and, for the schema public, each table also at the top level. It is
// indexed once per map object (a WeakMap keyed by the map): a schema of
// 10,000 tables must not be walked again at every keystroke.

import { quoteIdent } from './ident';
import { scanStatement, type TableBinding } from './statement';

export type ColumnList = readonly string[];
export type SchemaTables = Readonly<Record<string, ColumnList>>;
export type CompletionMap = Readonly<Record<string, ColumnList | SchemaTables>>;

export type CompletionKind = 'module' | 'class' | 'field' | 'keyword' | 'function';

export interface CompletionEntry {
  label: string;
  kind: CompletionKind;
  /** A group digit then the label: 0 schema objects and columns, 1 key words, 2 functions. */
  sortText: string;
  detail?: string;
  /** What goes into the text when it differs from the label: a schema object's name as SQL writes it. */
  insertText?: string;
}

export interface CompletionWords {
  keywords: readonly string[];
  functions: readonly string[];
}

/** The text around the cursor that completion looks at. */
export interface CompletionContext {
  /** The current line up to the cursor. */
  lineBefore: string;
  /** Text of the model before the cursor (bounded) and after it (bounded), for the statement's tables. */
  textBefore?: string;
  textAfter?: string;
}

const hasOwn = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);
const isList = (v: unknown): v is ColumnList => Array.isArray(v);
const isTables = (v: unknown): v is SchemaTables => typeof v === 'object' && v !== null && !Array.isArray(v);

interface PreparedMap {
  /** Top-level keys as entries: tables of public (class) and schemas (module). */
  top: CompletionEntry[];
  /** Lower-cased key -> key, for names typed without their case (users for "Users" is not folded: see lookup). */
  folded: Map<string, string>;
}

const prepared = new WeakMap<object, PreparedMap>();

/** A schema, table or column: listed by its name, inserted quoted where SQL needs it. */
function schemaEntry(label: string, kind: CompletionKind, detail?: string): CompletionEntry {
  const e: CompletionEntry = { label, kind, sortText: `0${label}`, detail };
  const ident = quoteIdent(label);
  if (ident !== label) e.insertText = ident;
  return e;
}

function prepare(map: CompletionMap): PreparedMap {
  let p = prepared.get(map);
  if (p) return p;
  const top: CompletionEntry[] = [];
  const folded = new Map<string, string>();
  for (const key of Object.keys(map)) {
    const v = map[key];
    top.push(schemaEntry(key, isList(v) ? 'class' : 'module', isList(v) ? 'table' : 'schema'));
    const low = key.toLowerCase();
    if (!folded.has(low)) folded.set(low, key);
  }
  p = { top, folded };
  prepared.set(map, p);
  return p;
}

const keywordEntries = new WeakMap<CompletionWords, CompletionEntry[]>();

function wordEntries(words: CompletionWords): CompletionEntry[] {
  let list = keywordEntries.get(words);
  if (!list) {
    list = [
      ...words.keywords.map((w): CompletionEntry => ({ label: w, kind: 'keyword', sortText: `1${w}` })),
      ...words.functions.map((w): CompletionEntry => ({ label: w, kind: 'function', sortText: `2${w}` })),
    ];
    keywordEntries.set(words, list);
  }
  return list;
}

/** A name as typed: a quoted name loses its quotes, an unquoted one is kept as typed. */
function unquote(name: string): { name: string; quoted: boolean } {
  if (name.startsWith('"')) return { name: name.slice(1, -1).replace(/""/g, '"'), quoted: true };
  return { name, quoted: false };
}

/**
 * A key of an object as PostgreSQL would resolve the name: a quoted name
 * exactly; an unquoted one as typed, else folded to lower case (USERS. finds
 * users), else any key equal to it ignoring case.
 */
function lookup(obj: object, typed: string, folded?: Map<string, string>): string | undefined {
  const { name, quoted } = unquote(typed);
  if (hasOwn(obj, name)) return name;
  if (quoted) return undefined;
  const low = name.toLowerCase();
  if (hasOwn(obj, low)) return low;
  if (folded) return folded.get(low);
  return Object.keys(obj).find((k) => k.toLowerCase() === low);
}

const NAME = String.raw`(?:[A-Za-z_\u0080-\uffff][\w$\u0080-\uffff]*|"(?:[^"]|"")+")`;
// [schema .] name . partial-word (perhaps an opened quoted name), at the end
// of the text before the cursor.
const QUALIFIED = new RegExp(String.raw`(?:(${NAME})\s*\.\s*)?(${NAME})\s*\.\s*([\w$]*|"(?:[^"]|"")*)$`);

function columnsOf(map: CompletionMap, p: PreparedMap, b: TableBinding): ColumnList | undefined {
  if (b.schema !== undefined) {
    const s = lookup(map, b.schema, p.folded);
    const tables = s === undefined ? undefined : map[s];
    if (!isTables(tables)) return undefined;
    const t = lookup(tables, b.table);
    return t === undefined ? undefined : tables[t];
  }
  const t = lookup(map, b.table, p.folded);
  const v = t === undefined ? undefined : map[t];
  return isList(v) ? v : undefined;
}

function columnEntries(cols: ColumnList, detail?: string): CompletionEntry[] {
  return cols.map((c) => schemaEntry(c, 'field', detail));
}

// Key words after which a table name is expected: the list then keeps the
// schema objects on top and leaves out the statement's columns.
const TABLE_POSITION = /(?:^|[^\w$])(?:from|join|update|into|table|truncate|only)\s+(?:[\w$]*)$/i;

/**
 * The items for a completion request. After "name." (or "schema.table.") only
 * what that qualifier holds is offered, possibly nothing; the qualifier may be
 * an alias or a table named in the statement. Anywhere else: the top-level
 * keys, the columns of the statement's tables, the key words and the functions.
 */
export function completionEntries(map: CompletionMap, words: CompletionWords, ctx: CompletionContext): CompletionEntry[] {
  const p = prepare(map);
  const q = QUALIFIED.exec(ctx.lineBefore);
  if (q) {
    const [, first, second] = q;
    if (first !== undefined) {
      const cols = columnsOf(map, p, { schema: first, table: second });
      return cols ? columnEntries(cols, `${unquote(first).name}.${unquote(second).name}`) : [];
    }
    // An alias (or a table) of the statement names the table that its name stands for.
    const bindings = statementBindings(ctx);
    const bound = bindings.get(foldName(second));
    if (bound) {
      const cols = columnsOf(map, p, bound);
      if (cols) return columnEntries(cols, bound.schema ? `${bound.schema}.${bound.table}` : bound.table);
    }
    const key = lookup(map, second, p.folded);
    if (key === undefined) return [];
    const v = map[key];
    if (isList(v)) return columnEntries(v, key);
    if (isTables(v)) return Object.keys(v).map((t) => schemaEntry(t, 'class', `table in ${key}`));
    return [];
  }
  const out: CompletionEntry[] = [...p.top];
  if (!TABLE_POSITION.test(ctx.lineBefore)) {
    const seen = new Set<string>();
    for (const b of statementBindings(ctx).values()) {
      const cols = columnsOf(map, p, b);
      if (!cols) continue;
      for (const c of cols) {
        if (seen.has(c)) continue;
        seen.add(c);
        out.push(schemaEntry(c, 'field', `column of ${b.table}`));
      }
    }
  }
  out.push(...wordEntries(words));
  return out;
}

/**
 * Where a quoted name that is still open at the end of the line begins (the
 * index of its opening double quote), or -1: the name being typed then
 * starts there, and a completion replaces it whole. Single-quoted strings
 * and a line comment are skipped.
 */
export function openQuoteStart(lineBefore: string): number {
  let open = -1;
  let inString = false;
  for (let i = 0; i < lineBefore.length; i++) {
    const ch = lineBefore[i];
    if (inString) {
      if (ch === "'") {
        if (lineBefore[i + 1] === "'") i++;
        else inString = false;
      }
    } else if (open >= 0) {
      if (ch === '"') {
        if (lineBefore[i + 1] === '"') i++;
        else open = -1;
      }
    } else if (ch === "'") {
      inString = true;
    } else if (ch === '"') {
      open = i;
    } else if (ch === '-' && lineBefore[i + 1] === '-') {
      return -1;
    }
  }
  return open;
}

/** Unquoted names compare folded to lower case; quoted ones exactly. */
export function foldName(typed: string): string {
  const { name, quoted } = unquote(typed);
  return quoted ? name : name.toLowerCase();
}

function statementBindings(ctx: CompletionContext): Map<string, TableBinding> {
  if (ctx.textBefore === undefined) return new Map();
  return scanStatement(ctx.textBefore, ctx.textAfter ?? '');
}

/** At most this many schema objects and columns go to the editor at once. */
export const SCHEMA_ITEM_LIMIT = 500;

// Lower-cased labels, kept per entry: the top-level entries of a map live as
// long as the map, so a keystroke does not lower-case 10,000 names again.
const lowered = new WeakMap<CompletionEntry, string>();
function lowerOf(e: CompletionEntry): string {
  let l = lowered.get(e);
  if (l === undefined) {
    l = e.label.toLowerCase();
    lowered.set(e, l);
  }
  return l;
}

// Holds every character of the typed text in order: the editor's own fuzzy
// filter accepts no label that fails this, so dropping such labels here
// never hides one it would have shown.
function holdsInOrder(lower: string, typed: string): boolean {
  let k = 0;
  for (let i = 0; i < lower.length && k < typed.length; i++) if (lower.charCodeAt(i) === typed.charCodeAt(k)) k++;
  return k === typed.length;
}

/**
 * Keeps a large schema from flooding the suggestion list: when there are
 * more schema objects and columns than the limit, only entries that can
 * match the typed text are kept, schema ones best first (starting with it,
 * then holding it, then the rest, each in schema order) up to the limit. The
 * list is then marked incomplete so that the editor asks again as the text
 * changes. Below the limit the list goes out whole.
 */
export function narrowEntries(
  entries: CompletionEntry[],
  typed: string,
  limit = SCHEMA_ITEM_LIMIT,
): { entries: CompletionEntry[]; incomplete: boolean } {
  let schemaCount = 0;
  for (const e of entries) if (e.sortText.charCodeAt(0) === 48) schemaCount++;
  if (schemaCount <= limit) return { entries, incomplete: false };
  const t = typed.toLowerCase();
  const buckets: CompletionEntry[][] = [[], [], []];
  const rest: CompletionEntry[] = [];
  for (const e of entries) {
    const low = lowerOf(e);
    if (t !== '' && !holdsInOrder(low, t)) continue;
    if (e.sortText.charCodeAt(0) !== 48) rest.push(e);
    else if (buckets[0].length < limit) buckets[low.startsWith(t) ? 0 : low.includes(t) ? 1 : 2].push(e);
  }
  const kept = [...buckets[0], ...buckets[1], ...buckets[2]].slice(0, limit);
  return { entries: [...kept, ...rest], incomplete: true };
}
