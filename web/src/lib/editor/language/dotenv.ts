// Environment files (.env, .env.local): names, the "=" and the values.

import type * as Monaco from 'monaco-editor/editor/editor.api.js';

export const DOTENV_LANGUAGE_ID = 'quelt-dotenv';

export const dotenvConfiguration: Monaco.languages.LanguageConfiguration = {
  comments: { lineComment: '#' },
};

export const dotenvGrammar = {
  defaultToken: '',
  tokenPostfix: '',
  tokenizer: {
    root: [
      [/^\s*#.*$/, 'comment'],
      [/^(\s*)(export)(\s+)([A-Za-z_][\w.]*)(?=\s*=)/, ['', 'keyword', '', 'key']],
      [/^(\s*)([A-Za-z_][\w.]*)(?=\s*=)/, ['', 'key']],
      [/\s+/, ''],
      [/=/, 'delimiter'],
      [/"(?:[^"\\]|\\.)*"/, 'string'],
      [/'[^']*'/, 'string'],
      // The rest of the line (a later "=" included) is the value.
      [/[^"'\s][^"']*/, 'string'],
      [/./, 'string'],
    ],
  },
} as Monaco.languages.IMonarchLanguage;
