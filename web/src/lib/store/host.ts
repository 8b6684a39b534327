// What the store's helper files may use of the store, by area. Each helper
// function takes a Pick of these (only the members it reads or changes), so
// the helpers depend on these shapes and not on the store's module, which in
// turn builds on them. AppStore implements them all.

import type { Connections } from './connections.svelte';
import type { Dialogs } from './dialogs.svelte';
import type { Explorer } from './explorer.svelte';
import type { Layout } from './layout.svelte';
import type { Notifications } from './notify.svelte';
import type { Runs } from './run';
import type { Settings } from './settings.svelte';
import type { TabSessions } from './sessions';
import type { Tabs } from './tabs.svelte';

export type { ConfirmOptions, ConfirmRequest } from './dialogs.svelte';

export type { Pos, SideTab } from './layout.svelte';

export type { FileStamps, RecentFile, SchemaFilesState } from './explorer.svelte';

/** What the mounted editor offers the shell and the store. */
export interface EditorHost {
  runText(): { text: string; scope: 'selection' | 'all' };
  getViewState(): unknown;
  focus(): void;
  /** Offsets of the selection and the cursor in the editor's text. */
  selectionOffsets(): { start: number; end: number; cursor: number };
  editCommand(name: string): boolean;
  toolbarCommand(name: string): void;
}

export interface SnapInfo {
  generatedAt: number;
  durationMs: number;
  checkedAt: number;
  checkDurationMs: number;
  objectCount: number;
  dir: string;
}

/** The schema snapshots of the connections, as the helper files see them. */
/** A refresh that failed: when, and the server's reason. */
export interface SnapFailure {
  at: number;
  message: string;
}

export interface SnapshotState {
  /** Each connection's snapshot as last reported. */
  info: Record<string, SnapInfo>;
  /** A refresh is building a snapshot. */
  building: boolean;
  /** Each connection's last refresh that failed, until one succeeds. */
  failed: Record<string, SnapFailure>;
  /** Connections whose snapshot was checked on this page. */
  readonly ensured: Set<string>;
  /** Reloads an open schema tab from its file. */
  refreshTab(tabId: number): Promise<void>;
}

/** The log, the toast and the dialogs. */
export interface NoticeHost {
  readonly notify: Notifications;
  readonly dialogs: Dialogs;
}

/** The saved connections, the schema browser's pick and what is known of each server. */
export interface ConnectionHost {
  readonly connections: Connections;
}

/** The editor tabs, their sessions and the runs on them. */
export interface TabHost {
  readonly tabs: Tabs;
  readonly sessions: TabSessions;
  readonly runs: Runs;
  /** The editor of the active tab, while one is mounted. */
  editor: EditorHost | null;
}

/** The settings scopes as the server last returned them. */
export interface SettingsHost {
  readonly settings: Settings;
}

/** The workspace's files, the trees over them and the schema snapshots. */
export interface FilesHost {
  workspace: string;
  scriptsDir: string;
  readonly explorer: Explorer;
  readonly snapshots: SnapshotState;
}

/** The layout and the state of the session document itself. */
export interface LayoutHost {
  readonly layout: Layout;
  termSupported: boolean;
  sessionLoaded: boolean;
  saving: boolean;
  sessionSaves: number;
}

export type StoreHost = NoticeHost & ConnectionHost & TabHost & SettingsHost & FilesHost & LayoutHost;
