// Loads xterm and its fit addon on first use, with the terminal's colours
// derived from the page's theme variables.

export type TerminalModule = {
  Terminal: typeof import('@xterm/xterm').Terminal;
  FitAddon: typeof import('@xterm/addon-fit').FitAddon;
};

let pending: Promise<TerminalModule> | null = null;

export function loadTerminal(): Promise<TerminalModule> {
  if (!pending) {
    pending = Promise.all([import('@xterm/xterm'), import('@xterm/addon-fit'), import('@xterm/xterm/css/xterm.css')])
      .then(([x, f]) => ({ Terminal: x.Terminal, FitAddon: f.FitAddon }))
      .catch((e) => {
        pending = null;
        throw e;
      });
  }
  return pending;
}

/** The terminal colours from the page's CSS variables; the bright colours equal the normal ones. */
export function terminalTheme(): Record<string, string> {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string) => css.getPropertyValue(name).trim();
  const base = {
    red: v('--red'),
    green: v('--green'),
    yellow: v('--amber'),
    blue: v('--accent'),
    magenta: v('--cm-keyword'),
    cyan: v('--cm-type'),
    white: v('--text'),
  };
  return {
    background: v('--panel'),
    foreground: v('--text'),
    cursor: v('--accent'),
    cursorAccent: v('--panel'),
    selectionBackground: v('--accent-dim'),
    black: v('--bg'),
    ...base,
    brightBlack: v('--muted'),
    brightRed: base.red,
    brightGreen: base.green,
    brightYellow: base.yellow,
    brightBlue: base.blue,
    brightMagenta: base.magenta,
    brightCyan: base.cyan,
    brightWhite: base.white,
  };
}
