// What the file trees do to the files of a root: list them, create, rename,
// copy and delete them, and read one. Each action talks to the server and
// keeps the open tabs, the remembered connections and the recent files in
// step; the trees keep only their own view state. Also the file tabs'
// auto save a second after the last change, and their reload from disk.

import { untrack } from 'svelte';
import { api } from '../api/client';
import { baseName, freeCopyName, joinPath, pasteIntoItself } from '../files/tree';
import type { StoreHost } from './host';
import {
  autoSaveFiles,
  closeTabs,
  createEmptyFile,
  newScript,
  onFileDeleted,
  onFileRenamed,
  openFile,
  pinFile,
  reloadIfUnchanged,
  saveActiveFile,
  touchFiles,
  type FileRoot,
  type OpenOptions,
} from './files';

export type FileOpsHost = Pick<
  StoreHost,
  'tabs' | 'explorer' | 'dialogs' | 'notify' | 'settings' | 'sessionLoaded'
> &
  Parameters<typeof openFile>[0] &
  Parameters<typeof saveActiveFile>[0] &
  Parameters<typeof newScript>[0] &
  Parameters<typeof closeTabs>[0];

/** How long auto save waits after the last change of a tab's text or file. */
export const AUTO_SAVE_DELAY_MS = 1000;

/** A file or folder marked with Cut or Copy, to paste elsewhere. */
export type Mark = { path: string; isDir: boolean; cut: boolean };

export interface FileListing {
  files: { path: string; dir: boolean; size: number }[];
  truncated: boolean;
}

export interface SchemaDeps {
  deps: Record<string, string[]>;
  usedBy: Record<string, string[]>;
}

export class FileOps {
  private autoSaveTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly host: FileOpsHost) {}

  // ------------------------------------------------------------ policies

  /**
   * Auto save: once the session document is loaded and "files.autoSave" is
   * not off, any change of a tab's text or file saves the file tabs a second
   * after the last one. Installs effects: call inside an effect root.
   */
  watchAutoSave(): void {
    $effect(() => {
      if (!this.host.sessionLoaded || this.host.settings.get('files.autoSave') === 'off') return;
      for (const t of this.host.tabs.list) void (t.sql + (t.filePath ?? ''));
      this.scheduleAutoSave();
    });
    $effect(() => () => this.cancelAutoSave());
  }

  /** Saves the dirty file tabs a second from now, unless asked again before. */
  scheduleAutoSave(): void {
    this.cancelAutoSave();
    this.autoSaveTimer = setTimeout(() => {
      this.autoSaveTimer = null;
      void this.autoSave();
    }, AUTO_SAVE_DELAY_MS);
  }

  cancelAutoSave(): void {
    if (this.autoSaveTimer) clearTimeout(this.autoSaveTimer);
    this.autoSaveTimer = null;
  }

  /** Saves every file tab with unsaved text (one pass at a time). */
  autoSave(): Promise<void> {
    return autoSaveFiles(this.host);
  }

  /**
   * A file tab that becomes active, or the window coming back, picks up a
   * change made on disk while the tab holds no unsaved text. Installs
   * effects: call inside an effect root.
   */
  watchDisk(): void {
    $effect(() => {
      const t = this.host.tabs.active;
      if (!t?.filePath) return;
      untrack(() => void reloadIfUnchanged(this.host, t));
      const back = () => void reloadIfUnchanged(this.host, t);
      window.addEventListener('focus', back);
      return () => window.removeEventListener('focus', back);
    });
  }

  // ----------------------------------------------------------- file tabs

  /** Opens a file in a tab (the preview slot unless told otherwise), or activates the tab that has it. */
  open(path: string, opts: OpenOptions = {}): Promise<void> {
    return openFile(this.host, path, opts);
  }

  /** Opens a file in a tab of its own. */
  pin(path: string, root: FileRoot = 'workspace'): Promise<void> {
    return pinFile(this.host, path, root);
  }

  /** Ctrl+S; false when the active tab has no file. */
  saveActive(): boolean {
    return saveActiveFile(this.host);
  }

  /** A new script in the scripts folder (or one below it) on a connection (the schema browser's by default). */
  newScript(connectionId: string | null = this.host.connections.activeId, folder = ''): Promise<void> {
    return newScript(this.host, connectionId, folder);
  }

  /** Closes tabs, asking before unsaved file text is lost. */
  closeTabs(ids: number[]): Promise<void> {
    return closeTabs(this.host, ids);
  }

  // ------------------------------------------------------------- actions

  /** The root's entries that match a glob (a schema root's for one connection). */
  async list(glob: string, root: FileRoot, conn = ''): Promise<FileListing> {
    const r = await api.files(glob, root, conn);
    return { files: r?.files ?? [], truncated: !!r?.truncated };
  }

  /**
   * A schema snapshot's dependencies between objects; null when they cannot be
   * read. The answer is read once `readAfter` has settled.
   */
  deps(conn: string, readAfter?: Promise<unknown>): Promise<SchemaDeps | null> {
    return api.schemaDeps(conn, readAfter).then(
      (d) => ({ deps: d?.deps ?? {}, usedBy: d?.usedBy ?? {} }),
      () => null,
    );
  }

  async mkdir(path: string, root: FileRoot): Promise<void> {
    await api.mkdir(path, root);
  }

  /** Creates an empty file, refusing one that exists. */
  createEmpty(path: string, root: FileRoot): Promise<void> {
    return createEmptyFile(path, root);
  }

  /** Renames (or moves) a file or folder; open tabs follow it. */
  async rename(from: string, to: string, root: FileRoot): Promise<void> {
    await api.renameFile(from, to, root);
    onFileRenamed(this.host, from, to, root);
  }

  async copy(from: string, to: string, root: FileRoot): Promise<void> {
    await api.copyFile(from, to, root);
  }

  /** Deletes a file or folder; its open tabs close. */
  async remove(path: string, root: FileRoot): Promise<void> {
    await api.deleteFile(path, root);
    onFileDeleted(this.host, path, root);
  }

  /** Deletes a file or folder of a tree's root once the user agrees; the trees reload. */
  async deleteAsked(path: string, isDir: boolean, root: 'workspace' | 'scripts' | 'schema'): Promise<void> {
    const ok = await this.host.dialogs.confirm({
      title: isDir ? 'Delete folder' : 'Delete file',
      message: `Delete ${path}${isDir ? ' and everything inside it' : ''}? This cannot be undone.`,
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!ok) return;
    try {
      await this.remove(path, root);
      touchFiles(this.host, root);
    } catch (e) {
      this.host.notify.reportError(`Deleting ${path}`, e, 'files');
    }
  }

  /**
   * Pastes a marked file or folder into a folder: a cut one moves there, a
   * copied one is copied under a name the folder does not hold yet.
   */
  async paste(m: Mark, folder: string, root: 'workspace' | 'scripts', taken: (name: string) => boolean): Promise<void> {
    if (pasteIntoItself(m, folder)) {
      this.host.notify.showToast('Cannot paste a folder into itself', 'info');
      return;
    }
    try {
      if (m.cut) {
        const to = joinPath(folder, baseName(m.path));
        if (to === m.path) return;
        await this.rename(m.path, to, root);
      } else {
        await this.copy(m.path, joinPath(folder, freeCopyName(baseName(m.path), taken)), root);
      }
      touchFiles(this.host, root);
    } catch (e) {
      this.host.notify.reportError(`Pasting into ${folder || 'the root'}`, e, 'files');
    }
  }

  /** A file's text as it is on disk. */
  async read(path: string, root: FileRoot, conn = ''): Promise<string> {
    const r = await api.readFile(path, root, conn);
    return r?.content ?? '';
  }

  /** Puts a file (not its text) on the system clipboard. */
  async copyToClipboard(absolutePath: string): Promise<void> {
    await api.copyFileToClipboard(absolutePath);
  }
}
