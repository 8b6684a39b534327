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

/** The terminal colours from the page's CSS variables. */
export function terminalTheme(): Record<string, string> {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string) => css.getPropertyValue(name).trim();
  return {
    background: v('--bg'),
    foreground: v('--text'),
    cursor: v('--accent'),
    selectionBackground: v('--accent-dim'),
    red: v('--red'),
    green: v('--green'),
    yellow: v('--amber'),
    blue: v('--accent'),
    cyan: v('--cm-type'),
    magenta: v('--cm-keyword'),
    brightBlack: v('--muted'),
  };
}
