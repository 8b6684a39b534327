// The page's side of the desktop shell and of the calls between components
// that know nothing of each other: the one module that writes the window's
// `__quelt*` names. The desktop's menu calls the page's hooks by those
// names (desktop/core/menu_table.cpp), so each name stays as it is; the
// desktop's start script (InitScript) writes its own page API
// (checkUpdates, startDrag, toggleMaximize), which the page only reads here.

/** What the page offers, each under the window name `__quelt` + its key capitalised. */
export interface PageHooks {
  openSettings: () => void;
  toggleSidebar: () => void;
  focusEditor: () => void;
  focusTerminal: () => void;
  openExternalFile: (name: string, text: string) => void;
  openTopQueries: () => void;
  openActivity: () => void;
  editCommand: (name: string) => void;
  /** The store, for the browser tests. */
  store: unknown;
}

/** What the desktop shell offers the page; absent in a browser. */
export interface DesktopApi {
  checkUpdates: () => void;
  startDrag: () => void;
  toggleMaximize: () => void;
}

const win = () => window as unknown as Record<string, unknown>;
const windowName = (key: string) => '__quelt' + key[0].toUpperCase() + key.slice(1);

/**
 * Offers the hooks under their window names; gives the function that takes
 * back those still its own (a later offer of the same name stays).
 */
export function provideHooks(hooks: Partial<PageHooks>): () => void {
  const w = win();
  const offered = Object.entries(hooks).map(([k, v]) => [windowName(k), v] as const);
  for (const [name, v] of offered) w[name] = v;
  return () => {
    for (const [name, v] of offered) if (w[name] === v) delete w[name];
  };
}

type HookFn = { [K in keyof PageHooks]: PageHooks[K] extends (...args: never[]) => void ? K : never }[keyof PageHooks];

/** The hook offered under that key now, if any. */
export function pageHook<K extends HookFn>(key: K): PageHooks[K] | undefined {
  const f = win()[windowName(key)];
  return typeof f === 'function' ? (f as PageHooks[K]) : undefined;
}

/** The desktop's function of that key, or undefined outside the desktop. */
export function desktopApi<K extends keyof DesktopApi>(key: K): DesktopApi[K] | undefined {
  const f = win()[windowName(key)];
  return typeof f === 'function' ? (f as DesktopApi[K]) : undefined;
}
