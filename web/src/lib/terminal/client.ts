// The seam between the terminal panel and the terminal routes' client: the
// panel hosts xterm; a client, once registered, attaches it to a shell.

import type { Terminal } from '@xterm/xterm';

export interface TerminalClient {
  /** Connects the terminal to a shell; returns a function that detaches it. */
  attach(term: Terminal, cwd: string): () => void;
}

let client: TerminalClient | null = null;

export function setTerminalClient(c: TerminalClient | null): void {
  client = c;
}

export function terminalClient(): TerminalClient | null {
  return client;
}
