// The page's side of the desktop shell: the one module that writes the
// window's `__quelt*` names. The desktop's menu calls the page's commands by
// those names (desktop/core/menu_table.cpp), so each name stays as it is;
// each runs the command registry's command of that key (commands.ts), which
// is where the views provide them. It also runs a command on the window
// event that scripts outside the page send for it. The desktop's start
// script (InitScript) writes its own page API (checkUpdates, startDrag,
// toggleMaximize), which the page only reads here.

import type { CommandName, CommandRegistry } from './commands';

/** The commands the desktop's menu calls, each under the window name `__quelt` + its name capitalised. */
export const DESKTOP_COMMANDS = [
  'openSettings',
  'toggleSidebar',
  'openExternalFile',
  'openTopQueries',
  'openActivity',
  'editCommand',
] as const satisfies readonly CommandName[];

/** What the desktop shell offers the page; absent in a browser. */
export interface DesktopApi {
  checkUpdates: () => void;
  startDrag: () => void;
  toggleMaximize: () => void;
}

const win = () => window as unknown as Record<string, unknown>;
const windowName = (key: string) => '__quelt' + key[0].toUpperCase() + key.slice(1);

/**
 * Writes the values under their window names; gives the function that takes
 * back those still its own (a later offer of the same name stays).
 */
function offer(values: Record<string, unknown>): () => void {
  const w = win();
  const offered = Object.entries(values).map(([k, v]) => [windowName(k), v] as const);
  for (const [name, v] of offered) w[name] = v;
  return () => {
    for (const [name, v] of offered) if (w[name] === v) delete w[name];
  };
}

/** The store as `__queltStore`, for the desktop shell's scripts, the browser tests and the console. */
export function offerStore(store: unknown): () => void {
  return offer({ store });
}

/** The window events that run a command, for scripts outside the page (the browser tests). */
export const COMMAND_EVENTS = { 'quelt-open-shortcuts': 'openShortcuts' } as const satisfies Record<string, CommandName>;

/**
 * The names the desktop's menu calls and the window events of COMMAND_EVENTS,
 * each running its command; gives the function that takes them back.
 */
export function connectDesktop(commands: CommandRegistry): () => void {
  // The desktop passes what its menu item names (a file's name and text, an edit command).
  const run = commands.run.bind(commands) as (name: CommandName, ...args: unknown[]) => boolean;
  const takeBack = offer(Object.fromEntries(DESKTOP_COMMANDS.map((name) => [name, (...args: unknown[]) => void run(name, ...args)])));
  const listeners = Object.entries(COMMAND_EVENTS).map(([type, name]) => [type, () => void run(name)] as const);
  for (const [type, f] of listeners) window.addEventListener(type, f);
  return () => {
    takeBack();
    for (const [type, f] of listeners) window.removeEventListener(type, f);
  };
}

/** The desktop's function of that key, or undefined outside the desktop. */
export function desktopApi<K extends keyof DesktopApi>(key: K): DesktopApi[K] | undefined {
  const f = win()[windowName(key)];
  return typeof f === 'function' ? (f as DesktopApi[K]) : undefined;
}
