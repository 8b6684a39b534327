// The window's quick pickers, all through the editor module (loaded on first
// use): the command palette, recent directories, Go to File, selection
// commands, Go to Line and the editor settings.

import { errorMessage } from '../../api/errors';
import type { QuickPickItem } from '../../editor/language/palette';
import { loadEditorModule } from '../../editor/load';
import {
  editorSettingEntries,
  editorSettingItems,
  enumOptionItems,
  goToFileItems,
  openPickedFile,
  openRecentDir,
  positiveNumberIssue,
  recentDirItems,
  selectionItems,
} from '../../shell/pickers';
import type { AppStore } from '../../store/app.svelte';

export class ShellPickers {
  /** saveSession saves the session document before the page leaves for another directory. */
  constructor(
    private readonly store: AppStore,
    private readonly saveSession: () => Promise<void>,
  ) {}

  /** The editor module, null (and logged) when it does not load. */
  async editorModule() {
    try {
      return await loadEditorModule();
    } catch (e) {
      this.store.notify.reportError('Loading the editor', e, 'quelt');
      return null;
    }
  }

  async openPalette(): Promise<void> {
    (await this.editorModule())?.openCommandPalette();
  }

  async quickPick(items: QuickPickItem[], prompt: string): Promise<string | null> {
    const m = await this.editorModule();
    if (!m) return null;
    this.store.editor?.focus();
    return m.showQuickPick(items, prompt);
  }

  async openRecent(): Promise<void> {
    const store = this.store;
    let dirs;
    try {
      dirs = await store.recentDirs();
    } catch (e) {
      store.notify.showToast(errorMessage(e));
      return;
    }
    const dir = await this.quickPick(recentDirItems(dirs), 'Open a recent directory');
    await openRecentDir(store, dir, {
      saveSession: () => this.saveSession(),
      switchWorkspace: (d) => store.switchWorkspace(d),
      reload: () => location.reload(),
    });
  }

  async goToFile(): Promise<void> {
    const id = await this.quickPick(goToFileItems(this.store), 'Go to a file');
    await openPickedFile(this.store, id);
  }

  async selectionCommands(): Promise<void> {
    const cmd = await this.quickPick(selectionItems(), 'Selection commands');
    if (cmd) this.store.editor?.toolbarCommand(cmd);
  }

  async gotoLine(): Promise<void> {
    const m = await this.editorModule();
    if (!m) return;
    this.store.editor?.focus();
    m.showGotoLine();
  }

  async editorSettings(): Promise<void> {
    const store = this.store;
    const key = await this.quickPick(editorSettingItems(store), 'Pick an editor setting to change');
    const entry = editorSettingEntries().find((e) => e.key === key);
    if (!entry) return;
    const scope = store.workspace ? 'local' : 'global';
    const current = store.settings.get(entry.key);
    if (entry.type === 'enum') {
      const v = await this.quickPick(enumOptionItems(entry, current), entry.label);
      if (v !== null) await store.settings.set(scope, entry.key, v);
      return;
    }
    if (entry.type === 'number') {
      const m = await this.editorModule();
      if (!m) return;
      const text = await m.showInputBox(entry.label, String(current ?? ''), positiveNumberIssue);
      if (text !== null) await store.settings.set(scope, entry.key, Number(text.trim()));
    }
  }
}
