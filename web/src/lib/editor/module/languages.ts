// Registers the editor's languages with Monaco: a PostgreSQL variant per
// server major (each with its completion provider), JSON with comments and
// dotenv. Each id is registered once for the life of the page.

import { monaco } from './monaco';
import { completionWords, pgsqlConfiguration, pgsqlGrammar, pgsqlLanguageId, pgsqlWordLists } from '../language/pgsql';
import { completionEntries, narrowEntries, openQuoteStart, type CompletionKind, type CompletionMap, type CompletionWords } from '../language/completion';
import { JSON_LANGUAGE_ID, jsoncConfiguration, jsoncGrammar } from '../language/jsonc';
import { DOTENV_LANGUAGE_ID, dotenvConfiguration, dotenvGrammar } from '../language/dotenv';

/**
 * Lines longer than this are not tokenized (Monaco's own default is 20,000):
 * every keystroke on a line tokenizes and re-measures the whole line, and at
 * 20,000 characters of dense SQL that takes 100 ms or more.
 */
export const MAX_TOKENIZED_LINE = 5_000;

const registered = new Map<string, CompletionWords>();
let jsonRegistered = false;
let dotenvRegistered = false;

const emptyMap: CompletionMap = Object.freeze(Object.create(null));
let schemaSource: () => CompletionMap = () => emptyMap;

/** The function each completion asks for the completion map of the editor's connection. */
export function setSchemaSource(source: () => CompletionMap | null | undefined): void {
  schemaSource = () => source() ?? emptyMap;
}

// How far around the cursor the statement's tables are looked for: enough
// for any hand-written statement, and bounded so a 5 MB script costs the
// same as a short one.
const STATEMENT_WINDOW = 20_000;

const KINDS: Record<CompletionKind, monaco.languages.CompletionItemKind> = {
  module: monaco.languages.CompletionItemKind.Module,
  class: monaco.languages.CompletionItemKind.Class,
  field: monaco.languages.CompletionItemKind.Field,
  keyword: monaco.languages.CompletionItemKind.Keyword,
  function: monaco.languages.CompletionItemKind.Function,
};

function provider(words: CompletionWords): monaco.languages.CompletionItemProvider {
  return {
    triggerCharacters: ['.'],
    provideCompletionItems(model, position) {
      const started = performance.now();
      const lineBefore = model.getLineContent(position.lineNumber).slice(0, position.column - 1);
      const word = model.getWordAtPosition(position);
      const range = word
        ? new monaco.Range(position.lineNumber, word.startColumn, position.lineNumber, word.endColumn)
        : new monaco.Range(position.lineNumber, position.column, position.lineNumber, position.column);
      const offset = model.getOffsetAt(position);
      const total = model.getValueLength();
      const from = model.getPositionAt(Math.max(0, offset - STATEMENT_WINDOW));
      const to = model.getPositionAt(Math.min(total, offset + STATEMENT_WINDOW));
      const textBefore = model.getValueInRange(monaco.Range.fromPositions(from, position));
      const textAfter = model.getValueInRange(monaco.Range.fromPositions(position, to));
      const typed = model.getWordUntilPosition(position).word;
      const { entries, incomplete } = narrowEntries(completionEntries(schemaSource(), words, { lineBefore, textBefore, textAfter }), typed);
      // Inside a quoted name the user has opened ("Mixed C|, or "Mixed C|" with
      // the closing quote the editor added), a schema object replaces the
      // whole quoted name, quotes included, and is matched with its quote.
      const open = openQuoteStart(lineBefore);
      let quotedRange: monaco.Range | undefined;
      if (open >= 0) {
        const line = model.getLineContent(position.lineNumber);
        const endCol = Math.max(range.endColumn, position.column);
        quotedRange = new monaco.Range(position.lineNumber, open + 1, position.lineNumber, line[endCol - 1] === '"' ? endCol + 1 : endCol);
      }
      const suggestions = new Array<monaco.languages.CompletionItem>(entries.length);
      for (let i = 0; i < entries.length; i++) {
        const e = entries[i];
        const insertText = e.insertText ?? e.label;
        if (quotedRange && e.sortText.charCodeAt(0) === 48) {
          suggestions[i] = { label: e.label, kind: KINDS[e.kind], insertText, filterText: `"${e.label}`, sortText: e.sortText, detail: e.detail, range: quotedRange };
        } else {
          suggestions[i] = { label: e.label, kind: KINDS[e.kind], insertText, sortText: e.sortText, detail: e.detail, range };
        }
      }
      // For the timing tools: when the answer was ready, and what it took.
      performance.mark('quelt:completion', { detail: { items: suggestions.length, ms: performance.now() - started } });
      return { suggestions, incomplete };
    },
  };
}

/** The PostgreSQL language for a server major, registered on first use. */
export function ensurePgsqlLanguage(major?: number | null): string {
  const id = pgsqlLanguageId(major);
  if (registered.has(id)) return id;
  const lists = pgsqlWordLists(id === 'pgsql' ? undefined : major);
  const words = completionWords(lists);
  registered.set(id, words);
  monaco.languages.register({ id, aliases: ['PostgreSQL'] });
  monaco.languages.setLanguageConfiguration(id, pgsqlConfiguration);
  monaco.languages.setMonarchTokensProvider(id, pgsqlGrammar(id === 'pgsql' ? undefined : major));
  monaco.languages.registerCompletionItemProvider(id, provider(words));
  return id;
}

export function ensureJsonLanguage(): string {
  if (!jsonRegistered) {
    jsonRegistered = true;
    monaco.languages.register({ id: JSON_LANGUAGE_ID, aliases: ['JSON with comments'] });
    monaco.languages.setLanguageConfiguration(JSON_LANGUAGE_ID, jsoncConfiguration);
    monaco.languages.setMonarchTokensProvider(JSON_LANGUAGE_ID, jsoncGrammar);
  }
  return JSON_LANGUAGE_ID;
}

export function ensureDotenvLanguage(): string {
  if (!dotenvRegistered) {
    dotenvRegistered = true;
    monaco.languages.register({ id: DOTENV_LANGUAGE_ID, aliases: ['Environment file'] });
    monaco.languages.setLanguageConfiguration(DOTENV_LANGUAGE_ID, dotenvConfiguration);
    monaco.languages.setMonarchTokensProvider(DOTENV_LANGUAGE_ID, dotenvGrammar);
  }
  return DOTENV_LANGUAGE_ID;
}

// "pgsql" exists from the start and knows every version's words.
ensurePgsqlLanguage();
