// What the side bar's explorers keep between reloads (in the session
// document): the folded folders of the workspace and scripts trees, the
// schema trees' state per connection, the connection each file last ran on
// and the recently opened files; and the stamps that make a root's trees
// reload, and the opens of files under way.

export interface SchemaFilesState {
  expandedByConn: Record<string, string[]>;
  depsOpenByConn: Record<string, string[]>;
  view: Record<string, { selected: string; scrollTop: number }>;
  filterSelByConn: Record<string, Record<string, string[] | null>>;
  hiddenByConn: Record<string, string[]>;
  pinnedByConn: Record<string, string[]>;
  connSettingsByConn: Record<string, Record<string, unknown>>;
}

export interface RecentFile {
  root: 'workspace' | 'scripts';
  path: string;
  at: number;
}

export type FileStamps = Record<'workspace' | 'scripts' | 'schema', number>;

export function emptySchemaFiles(): SchemaFilesState {
  return {
    expandedByConn: {},
    depsOpenByConn: {},
    view: {},
    filterSelByConn: {},
    hiddenByConn: {},
    pinnedByConn: {},
    connSettingsByConn: {},
  };
}

export class Explorer {
  fileTreeCollapsed = $state.raw<string[]>([]);
  scriptsTreeCollapsed = $state.raw<string[]>([]);
  schemaFiles = $state.raw<SchemaFilesState>(emptySchemaFiles());
  /** Root, colon and path of a file to the connection it last ran on (null: detached). */
  fileConns = $state.raw<Record<string, string | null>>({});
  recentFiles = $state.raw<RecentFile[]>([]);
  /** Raised per root to make its trees reload. */
  fileStamps = $state<FileStamps>({ workspace: 0, scripts: 0, schema: 0 });
  /** Root, colon and path to the pending open of that file. */
  readonly fileOpens = new Map<string, Promise<void>>();
}
