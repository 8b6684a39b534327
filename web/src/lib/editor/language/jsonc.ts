// JSON with comments, for the settings files: member names and values get
// different colours, and comments and trailing commas are plain tokens (the
// settings reader accepts both).

import type * as Monaco from 'monaco-editor/editor/editor.api.js';

export const JSON_LANGUAGE_ID = 'quelt-json';

export const jsoncConfiguration: Monaco.languages.LanguageConfiguration = {
  comments: { lineComment: '//', blockComment: ['/*', '*/'] },
  brackets: [
    ['{', '}'],
    ['[', ']'],
  ],
};

export const jsoncGrammar = {
  defaultToken: '',
  // Bare token names: the theme colours "key", "string" and the rest alike for every language.
  tokenPostfix: '',
  tokenizer: {
    root: [
      [/\/\/.*$/, 'comment'],
      [/\/\*/, { token: 'comment', next: '@comment' }],
      [/"(?:[^"\\]|\\.)*"(?=\s*:)/, 'key'],
      [/"(?:[^"\\]|\\.)*"/, 'string'],
      // An unterminated string runs to the end of the line.
      [/"(?:[^"\\]|\\.)*\\?$/, 'string'],
      [/(?:true|false|null)(?![\w$])/, 'keyword'],
      [/-?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?/, 'number'],
      [/[{}[\],:]/, 'delimiter'],
      [/\s+/, ''],
    ],
    comment: [
      [/[^/*]+/, 'comment'],
      [/\*\//, { token: 'comment', next: '@pop' }],
      [/[/*]/, 'comment'],
    ],
  },
} as Monaco.languages.IMonarchLanguage;
