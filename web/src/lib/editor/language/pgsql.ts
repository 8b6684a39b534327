// The PostgreSQL language of the editor: one variant per server major, since
// newer servers know more words (MERGE from 15, JSON_TABLE from 17, ...).
// Everything here is plain data, so it is tested without a browser; the
// editor module hands it to Monaco.

import type * as Monaco from 'monaco-editor/editor/editor.api.js';
import {
  BUILTIN_FUNCTIONS,
  BUILTIN_VARIABLES,
  KEYWORDS,
  OPERATOR_WORDS,
  PSEUDO_COLUMNS,
  SCOPE_KEYWORDS,
  TOP_VERSION,
  TYPE_KEYWORDS,
  VERSION_ADDITIONS,
} from './words';

/** The oldest major with a variant of its own; older servers share it. */
export const OLDEST_VARIANT = 13;

/** The language id for a server major: "pgsql" for none, 0 or newer than we know. */
export function pgsqlLanguageId(major?: number | null): string {
  if (major === undefined || major === null || !Number.isFinite(major) || major <= 0 || major > TOP_VERSION) return 'pgsql';
  return `pgsql${Math.max(Math.trunc(major), OLDEST_VARIANT)}`;
}

export interface PgsqlWordLists {
  keywords: string[];
  builtinFunctions: string[];
}

/** The base lists plus every addition up to the major (all of them without one). */
export function pgsqlWordLists(major?: number | null): PgsqlWordLists {
  const all = pgsqlLanguageId(major) === 'pgsql';
  const keywords = [...KEYWORDS];
  const builtinFunctions = [...BUILTIN_FUNCTIONS];
  for (const add of VERSION_ADDITIONS) {
    if (!all && add.version > (major as number)) break;
    keywords.push(...add.keywords);
    builtinFunctions.push(...add.functions);
  }
  return { keywords, builtinFunctions };
}

/** Completion words of a variant: each list lower-cased, first occurrence kept. */
export function completionWords(lists: PgsqlWordLists): { keywords: string[]; functions: string[] } {
  const uniq = (words: string[]) => [...new Set(words.map((w) => w.toLowerCase()))];
  return { keywords: uniq(lists.keywords), functions: uniq(lists.builtinFunctions) };
}

export const pgsqlConfiguration: Monaco.languages.LanguageConfiguration = {
  comments: { lineComment: '--', blockComment: ['/*', '*/'] },
  brackets: [
    ['{', '}'],
    ['[', ']'],
    ['(', ')'],
  ],
  autoClosingPairs: [
    { open: '{', close: '}' },
    { open: '[', close: ']' },
    { open: '(', close: ')' },
    { open: '"', close: '"' },
    { open: "'", close: "'" },
  ],
  surroundingPairs: [
    { open: '{', close: '}' },
    { open: '[', close: ']' },
    { open: '(', close: ')' },
    { open: '"', close: '"' },
    { open: "'", close: "'" },
  ],
};

// A dollar-quote tag: $$ or $name$ (a name does not start with a digit, so $1
// is a parameter). The group always takes part in the match, so that $$ gives
// the empty tag rather than an unset one.
const DOLLAR_TAG = /\$((?:[A-Za-z_]\w*)?)\$/;

// How a bare word is classified; the first list that holds it wins, so LEFT
// and REPLACE show as functions although they are key words too.
const WORD_CASES = {
  cases: {
    '@scopeKeywords': 'keyword.scope',
    '@operators': 'operator.keyword',
    '@typeKeywords': 'type',
    '@builtinVariables': 'variable',
    '@builtinFunctions': 'predefined',
    '@keywords': 'keyword',
    '@default': 'identifier',
  },
};

const PROCEDURAL_LANGUAGES = [
  'plpgsql', 'sql', 'plperl', 'plperlu', 'plpython', 'plpython3', 'plpythonu', 'plpython3u', 'pltcl', 'pltclu',
];

/**
 * The Monarch grammar for a major. States that carry a dollar-quote tag are
 * named "dollarString.<tag>" and "dollarCode.<tag>"; the closing rule reads
 * the tag back from the state name ($S2), so any tag closes only itself.
 */
export function pgsqlGrammar(major?: number | null): Monaco.languages.IMonarchLanguage {
  const { keywords, builtinFunctions } = pgsqlWordLists(major);
  return {
    defaultToken: '',
    tokenPostfix: '.sql',
    ignoreCase: true,
    brackets: [
      { open: '[', close: ']', token: 'delimiter.square' },
      { open: '(', close: ')', token: 'delimiter.paren' },
      { open: '{', close: '}', token: 'delimiter.curly' },
    ],
    keywords,
    operators: [...OPERATOR_WORDS],
    builtinFunctions,
    builtinVariables: [...BUILTIN_VARIABLES],
    pseudoColumns: [...PSEUDO_COLUMNS],
    typeKeywords: [...TYPE_KEYWORDS],
    scopeKeywords: [...SCOPE_KEYWORDS],
    tokenizer: {
      root: [
        [DOLLAR_TAG, { token: 'string', next: '@dollarString.$1' }],
        { include: '@comments' },
        { include: '@whitespace' },
        { include: '@customParams' },
        { include: '@numbers' },
        { include: '@strings' },
        { include: '@complexDataTypes' },
        [/[:;,.]/, 'delimiter'],
        [/[()[\]{}]/, '@brackets'],
        [/(?:do|as)(?![\w@#$])/, { token: 'keyword', next: '@functionBody' }],
        [/[\w@#$]+/, WORD_CASES],
        [/[<>=!%&+\-*/|~^]/, 'operator.symbol'],
      ],
      whitespace: [[/\s+/, 'white']],
      comments: [
        [/--+.*/, 'comment'],
        [/\/\*/, { token: 'comment.quote', next: '@comment' }],
      ],
      // PostgreSQL nests block comments (/* a /* b */ c */ is one comment), so
      // an inner opener pushes another level.
      comment: [
        [/[^*/]+/, 'comment'],
        [/\/\*/, { token: 'comment.quote', next: '@push' }],
        [/\*\//, { token: 'comment.quote', next: '@pop' }],
        [/./, 'comment'],
      ],
      customParams: [[/\$\d+/, 'variable']],
      numbers: [
        [/0[xX][0-9a-fA-F]+/, 'number.hex'],
        [/(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?/, 'number'],
      ],
      strings: [
        [/[eE]'/, { token: 'string', next: '@escapeString' }],
        [/'/, { token: 'string', next: '@string' }],
        [/"/, { token: 'identifier.quote', next: '@quotedIdentifier' }],
      ],
      string: [
        [/[^']+/, 'string.escape'],
        [/''/, 'string'],
        [/'/, { token: 'string', next: '@pop' }],
      ],
      escapeString: [
        [/[^'\\]+/, 'string.escape'],
        // A backslash escapes the next character; at the end of a line it
        // stays part of the string.
        [/\\.?/, 'string'],
        [/''/, 'string'],
        [/'/, { token: 'string', next: '@pop' }],
      ],
      quotedIdentifier: [
        [/[^"]+/, 'identifier.quote'],
        [/""/, 'identifier.quote'],
        [/"/, { token: 'identifier.quote', next: '@pop' }],
      ],
      dollarString: [
        [/\$$S2\$/, { token: 'string', next: '@pop' }],
        [DOLLAR_TAG, 'string'],
        [/[^$]+/, 'string'],
        [/\$/, 'string'],
      ],
      // After DO or AS: a dollar-quoted body that follows is SQL, not text.
      functionBody: [
        { include: '@whitespace' },
        { include: '@comments' },
        [/language(?![\w@#$])/, 'keyword'],
        [new RegExp(`(?:${PROCEDURAL_LANGUAGES.join('|')})(?![\\w@#$])`), 'predefined'],
        [DOLLAR_TAG, { token: 'string', switchTo: '@dollarCode.$1' }],
        [/(?=.)/, { token: '', next: '@pop' }],
      ],
      dollarCode: [
        [/\$$S2\$/, { token: 'string', next: '@pop' }],
        [DOLLAR_TAG, { token: 'string', next: '@dollarString.$1' }],
        // A word that runs into the closing tag (END$fn$) stops before it.
        [/[\w@#]+(?=\$$S2\$)/, WORD_CASES],
        { include: '@root' },
      ],
      complexDataTypes: [
        [/double\s+precision(?![\w@#$])/, 'type'],
        [/references(?![\w@#$])/, 'type'],
      ],
    },
  } as Monaco.languages.IMonarchLanguage;
}
