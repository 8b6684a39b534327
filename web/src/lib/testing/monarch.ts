// Runs a Monarch grammar the way the editor does, without a browser: Monaco's
// own grammar compiler and lexer, fed line by line. Tests read the tokens as
// [text, token name] pairs.

import { compile } from 'monaco-editor/editor/standalone/common/monarch/monarchCompile.js';
import { MonarchTokenizer, type MonarchLineState } from 'monaco-editor/editor/standalone/common/monarch/monarchLexer.js';

const configuration = {
  getValue: () => 20_000,
  onDidChangeConfiguration: () => ({ dispose() {} }),
};

export type TokenPair = [text: string, token: string];

/** The tokens of each line of the text, and the lexer state after the last line. */
export function tokenizeText(languageId: string, grammar: unknown, text: string): { lines: TokenPair[][]; endState: string } {
  const lexer = compile(languageId, grammar);
  const tokenizer = new MonarchTokenizer({}, {}, languageId, lexer, configuration);
  let state: MonarchLineState = tokenizer.getInitialState();
  const lines: TokenPair[][] = [];
  const src = text.split('\n');
  src.forEach((line, i) => {
    const r = tokenizer.tokenize(line, i < src.length - 1, state);
    state = r.endState;
    lines.push(
      r.tokens.map((t, k) => [line.slice(t.offset, k + 1 < r.tokens.length ? r.tokens[k + 1].offset : line.length), t.type]),
    );
  });
  tokenizer.dispose();
  return { lines, endState: state.stack.state };
}

/** The token name of each non-blank piece of a one-line text. */
export function tokensOf(languageId: string, grammar: unknown, line: string): TokenPair[] {
  return tokenizeText(languageId, grammar, line).lines[0].filter(([t]) => t.trim() !== '');
}
