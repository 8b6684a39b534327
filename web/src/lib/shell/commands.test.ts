import { afterEach, describe, expect, it } from 'vitest';
import { connectDesktop, DESKTOP_COMMANDS, offerStore } from './bridge';
import { CommandRegistry } from './commands';

const w = () => window as unknown as Record<string, unknown>;

describe('command registry', () => {
  it('runs what a view provides, with its arguments, and nothing once it is taken back', () => {
    const commands = new CommandRegistry();
    const calls: string[] = [];
    expect(commands.run('focusEditor')).toBe(false);
    const takeBack = commands.provide({ focusEditor: () => calls.push('editor'), editCommand: (n) => calls.push(`edit ${n}`) });
    expect(commands.has('focusEditor')).toBe(true);
    expect(commands.run('focusEditor')).toBe(true);
    expect(commands.run('editCommand', 'undo')).toBe(true);
    takeBack();
    expect([commands.has('focusEditor'), commands.run('editCommand', 'redo')]).toEqual([false, false]);
    expect(calls).toEqual(['editor', 'edit undo']);
  });

  it('keeps a later provider when an earlier one takes its command back', () => {
    const commands = new CommandRegistry();
    const calls: string[] = [];
    const first = commands.provide({ focusTerminal: () => calls.push('first') });
    const second = commands.provide({ focusTerminal: () => calls.push('second') });
    first();
    commands.run('focusTerminal');
    second();
    expect([calls, commands.has('focusTerminal')]).toEqual([['second'], false]);
  });
});

describe('desktop bridge', () => {
  afterEach(() => {
    for (const k of Object.keys(w())) if (k.startsWith('__quelt')) delete w()[k];
  });

  it('writes the names the desktop menu calls, each running its command, and takes them back', () => {
    const commands = new CommandRegistry();
    const calls: unknown[][] = [];
    commands.provide({
      openSettings: () => calls.push(['settings']),
      openExternalFile: (name, text) => calls.push(['file', name, text]),
      editCommand: (name) => calls.push(['edit', name]),
      focusEditor: () => calls.push(['editor']),
    });
    const takeBack = connectDesktop(commands);
    const names = Object.keys(w()).filter((k) => k.startsWith('__quelt')).sort();
    expect(names).toEqual(
      ['__queltEditCommand', '__queltOpenActivity', '__queltOpenExternalFile', '__queltOpenSettings', '__queltOpenTopQueries', '__queltToggleSidebar'],
    );
    expect(DESKTOP_COMMANDS.length).toBe(names.length);
    (w().__queltOpenSettings as () => void)();
    (w().__queltOpenExternalFile as (n: string, t: string) => void)('a.sql', 'select 1');
    (w().__queltEditCommand as (n: string) => void)('copy');
    // A command nobody provides does nothing.
    (w().__queltOpenActivity as () => void)();
    expect(calls).toEqual([['settings'], ['file', 'a.sql', 'select 1'], ['edit', 'copy']]);
    takeBack();
    (w().__queltOpenSettings as (() => void) | undefined)?.();
    expect(calls.length).toBe(3);
    expect(Object.keys(w()).filter((k) => k.startsWith('__quelt'))).toEqual([]);
  });

  it('runs the shortcuts command on its window event while connected', () => {
    const commands = new CommandRegistry();
    let opened = 0;
    commands.provide({ openShortcuts: () => opened++ });
    const takeBack = connectDesktop(commands);
    window.dispatchEvent(new Event('quelt-open-shortcuts'));
    takeBack();
    window.dispatchEvent(new Event('quelt-open-shortcuts'));
    expect(opened).toBe(1);
  });

  it('offers the store as __queltStore', () => {
    const store = {};
    const takeBack = offerStore(store);
    expect(w().__queltStore).toBe(store);
    takeBack();
    expect('__queltStore' in w()).toBe(false);
  });
});
