// The calls between views that know nothing of each other (the file tree
// hands the focus to the editor, the shell's keys to the terminal, the
// schema browser opens the shortcuts), and the page's actions the desktop's
// menu calls through the bridge (bridge.ts). A view that owns an action
// provides it while it is mounted; any other view runs it by name and,
// while nobody provides it, nothing happens.

/** Each command with the arguments it takes. */
export interface Commands {
  focusEditor: () => void;
  focusTerminal: () => void;
  openShortcuts: () => void;
  openSettings: () => void;
  toggleSidebar: () => void;
  openExternalFile: (name: string, text: string) => void;
  openTopQueries: () => void;
  openActivity: () => void;
  editCommand: (name: string) => void;
}

export type CommandName = keyof Commands;

export class CommandRegistry {
  private readonly handlers = new Map<CommandName, (...args: never[]) => void>();

  /**
   * Provides the commands; gives the function that takes back those still
   * its own (a later provider of the same command keeps it).
   */
  provide(commands: Partial<Commands>): () => void {
    const given = Object.entries(commands) as [CommandName, (...args: never[]) => void][];
    for (const [name, run] of given) this.handlers.set(name, run);
    return () => {
      for (const [name, run] of given) if (this.handlers.get(name) === run) this.handlers.delete(name);
    };
  }

  /** Whether a view provides the command now. */
  has(name: CommandName): boolean {
    return this.handlers.has(name);
  }

  /** Runs the command if a view provides it; answers whether one did. */
  run<K extends CommandName>(name: K, ...args: Parameters<Commands[K]>): boolean {
    const f = this.handlers.get(name) as Commands[K] | undefined;
    if (!f) return false;
    (f as (...a: Parameters<Commands[K]>) => void)(...args);
    return true;
  }
}
