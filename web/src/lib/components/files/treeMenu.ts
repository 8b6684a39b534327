// The context menus of a file tree: a row's (open in the file browser or a
// terminal, copy paths, cut, copy and paste, rename and delete; for a schema
// object copy its text or file, pin or hide it) and the pattern presets.

import { dirName } from '../../files/tree';
import { hideLabel } from '../../files/schema';
import type { AppStore } from '../../store/app.svelte';
import type { Mark } from '../../store/fileops.svelte';
import { fileBrowserName, openInIntegratedTerminal, openInTerminal, reveal } from '../../store/files';
import type { DisplayRow } from '../../files/rows';
import type { MenuItem } from '../ui/Menu.svelte';

export type { Mark };

export interface RowMenuContext {
  store: Pick<AppStore, 'os' | 'termSupported' | 'files' | 'notify' | 'layout'>;
  root: 'workspace' | 'scripts' | 'schema';
  conn: string | null;
  /** The root's directory on disk, '' when not known. */
  rootDir: string;
  mark: Mark | null;
  pinned: string[];
  createNew: (folder: string) => void;
  createFolder: (folder: string) => void;
  setMark: (m: Mark) => void;
  paste: (folder: string) => void;
  copyText: (text: string, path: string) => void;
  startRename: (path: string) => void;
  deleteItem: (path: string, isDir: boolean) => void;
  setListed: (key: 'hiddenByConn' | 'pinnedByConn', path: string, add: boolean) => void;
}

/** A row's menu items; null when the row has no menu. */
export function rowMenuItems(c: RowMenuContext, r: DisplayRow): MenuItem[] | null {
  if (r.kind === 'draft' || r.kind === 'dephead') return null;
  const { store, root, rootDir } = c;
  const items: MenuItem[] = [];
  const path = r.path;
  const isDir = r.isDir;
  const abs = rootDir ? `${rootDir}/${path}` : '';
  const folderAbs = isDir ? abs : rootDir ? (dirName(path) ? `${rootDir}/${dirName(path)}` : rootDir) : '';
  if (abs) {
    items.push({ label: `Open in ${fileBrowserName(store.os)}`, run: () => void reveal(store, abs) });
    if (store.termSupported) items.push({ label: 'Open in Integrated Terminal', run: () => openInIntegratedTerminal(store, folderAbs) });
    items.push({ label: 'Open in System Terminal (Default)', run: () => void openInTerminal(store, folderAbs) });
    items.push({ separator: true });
  }
  if (root === 'schema') {
    if (!rootDir) return null;
    if (!isDir) {
      items.push({
        label: 'Copy Content',
        run: async () => {
          try {
            const text = await store.files.read(path, 'schema', c.conn ?? '');
            await navigator.clipboard.writeText(text);
          } catch (e) {
            store.notify.reportError(`Copying the content of ${path}`, e, 'schema');
          }
        },
      });
      items.push({ label: 'Copy File', run: () => void store.files.copyToClipboard(abs).catch((e) => store.notify.reportError(`Copying ${path}`, e, 'schema')) });
    }
    items.push({ label: 'Copy Path', run: () => c.copyText(abs, path) });
    items.push({ label: 'Copy Relative Path', run: () => c.copyText(path, path) });
    if (r.kind === 'node') {
      items.push({ separator: true });
      const isPinned = c.pinned.includes(path);
      items.push({ label: isPinned ? 'Unpin from top' : 'Pin to top', run: () => c.setListed('pinnedByConn', path, !isPinned) });
      items.push({ label: `Hide ${hideLabel(path, isDir)}`, run: () => c.setListed('hiddenByConn', path, true) });
    }
    return items;
  }
  if (isDir) {
    items.push({ label: root === 'scripts' ? 'New Script' : 'New File', run: () => c.createNew(path) });
    items.push({ label: 'New Folder', run: () => c.createFolder(path) });
  }
  items.push({ separator: true });
  items.push({ label: 'Cut', run: () => c.setMark({ path, isDir, cut: true }) });
  items.push({ label: 'Copy', run: () => c.setMark({ path, isDir, cut: false }) });
  if (isDir && c.mark) items.push({ label: 'Paste', run: () => c.paste(path) });
  items.push({ separator: true });
  if (rootDir) items.push({ label: 'Copy Path', run: () => c.copyText(`${rootDir}/${path}`, path) });
  items.push({ label: 'Copy Relative Path', run: () => c.copyText(path, path) });
  items.push({ separator: true });
  items.push({ label: 'Rename...', run: () => c.startRename(path) });
  items.push({ label: 'Delete', run: () => c.deleteItem(path, isDir) });
  return items;
}

export const GLOB_PRESETS: [string, string][] = [
  ['SQL', '**/*.sql'],
  ['SQL + config', '**/*.sql;**/*.env;**/*.env.*;**/*.json'],
  ['Everything', '**/*'],
];

/** The workspace tree's pattern presets, the empty-folders switch and the reset, stored for this directory. */
export function patternMenuItems(store: Pick<AppStore, 'settings'>, glob: string, showEmpty: boolean): MenuItem[] {
  return [
    ...GLOB_PRESETS.map(([label, g]) => ({ label, checked: glob === g, run: () => void store.settings.set('local', 'files.glob', g) })),
    { separator: true },
    { label: 'Show empty folders', checked: showEmpty, run: () => void store.settings.set('local', 'files.emptyDirs', showEmpty ? 'hide' : 'show') },
    { separator: true },
    {
      label: 'Reset to default',
      run: async () => {
        await store.settings.set('local', 'files.glob', null);
        await store.settings.set('local', 'files.emptyDirs', null);
      },
    },
  ];
}
