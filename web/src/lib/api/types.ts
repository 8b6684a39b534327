// JSON shapes of the local API as the page reads them.

export type TxStatus = 'idle' | 'tx' | 'failed';
export type Cell = string | null;
export type Row = Cell[];

export interface Column {
  name: string;
  type: string;
  editable?: boolean;
}

export interface StartRecord {
  type: 'start';
  statement: number;
  resultId?: string;
  columns?: Column[] | null;
}
export interface RowsRecord {
  type: 'rows';
  resultId: string;
  offset: number;
  rows: Row[];
}
export interface ProgressRecord {
  type: 'progress';
  resultId: string;
  rowCount: number;
}
export interface NoticeRecord {
  type: 'notice';
  statement: number;
  severity: string;
  code?: string;
  message: string;
  detail?: string;
  hint?: string;
  where?: string;
  at?: number;
}
export interface EndRecord {
  type: 'end';
  statement: number;
  resultId?: string;
  rowCount: number;
  totalRows: number;
  rowsAffected: number;
  truncated?: boolean;
  commandTag: string;
  durationMs: number;
  droppedNotices?: number;
  storageWarning?: string;
  at?: number;
}
export interface ErrorRecord {
  type: 'error';
  statement: number;
  message: string;
  code?: string;
  position?: number;
  detail?: string;
  hint?: string;
  where?: string;
  at?: number;
}
export interface EditableRecord {
  type: 'editable';
  resultId: string;
  schema: string;
  table: string;
  pk: string[];
  editable: boolean[];
}
export interface DoneRecord {
  type: 'done';
  txStatus: TxStatus;
  sessionReset: boolean;
  backendPid: number;
  /** The text changed the schema (DDL): the schema cache is stale. */
  schemaChanged?: boolean;
}
export interface UnknownRecord {
  type: string;
  [k: string]: unknown;
}

/** The records a run's stream carries, told apart by their type. */
export type StreamEvent =
  | StartRecord
  | RowsRecord
  | ProgressRecord
  | NoticeRecord
  | EndRecord
  | ErrorRecord
  | EditableRecord
  | DoneRecord;

/** What a stream may carry: one of its events, or a record of a type this page does not know. */
export type StreamRecord = StreamEvent | UnknownRecord;

export interface Meta {
  version: string;
  workspace: string;
  globalDir: string;
  exeDir?: string;
  os?: string;
  localDir?: string;
  scriptsDir: string;
  envConnectionId: string;
  envFromCLI?: boolean;
  dirConnection?: string;
  termSupported?: boolean;
  devInspect?: boolean;
}

export interface RecentDir {
  path: string;
  name: string;
  lastOpenedAt: number;
}

export interface ConnectionView {
  id: string;
  name: string;
  identity: string;
  description?: string;
  host: string;
  port: number;
  database: string;
  user: string;
  sslMode?: string;
  color?: string;
  sslRootCert?: string;
  sslCert?: string;
  sslKey?: string;
  sshEnabled?: boolean;
  sshHost?: string;
  sshPort?: number;
  sshUser?: string;
  sshKeyFile?: string;
  readOnly?: boolean;
  confirmWrites?: boolean;
  hasPassword: boolean;
  hasSshPassword?: boolean;
  hasSshKeyPassphrase?: boolean;
  connected: boolean;
  origin?: 'env' | 'discovered' | 'shared';
  originDetail?: string;
  sourceFile?: string;
  ecosystem?: string;
  warnings?: string[];
  lastConnected?: number;
  serverVersion?: string;
  connectCount?: number;
  lastFailed?: number;
  lastError?: string;
  failCount?: number;
  uid?: string;
  paramsHash: string;
  [k: string]: unknown;
}

export interface SettingsPayload {
  global: Record<string, unknown>;
  local: Record<string, unknown>;
  globalPath: string;
  localPath: string;
  error?: string;
}

export interface CreateSessionReply {
  sessionId: string;
  serverVersion: string;
  backendPid: number;
}

export interface RowsPage {
  offset: number;
  rows: Row[];
  rowCount: number;
  complete: boolean;
}

export interface SchemaInfo {
  name: string;
  tables: { name: string; columns: { name: string }[] }[];
}

export interface MutateCell {
  column: string;
  value: Cell;
}

export interface MutateRequest {
  schema: string;
  table: string;
  type: 'update' | 'insert' | 'delete';
  set?: MutateCell[];
  where?: MutateCell[];
  resultId?: string;
  row?: number;
  /** The user confirmed the edit (needed on a connection marked as production). */
  confirmed?: 'write' | 'unscoped';
}

export interface QueryBody {
  sql: string;
  spool?: { maxRows?: number; maxBytes?: number; firstWindow?: number };
  /** What the user confirmed of a text that writes on a connection marked as production. */
  confirmed?: 'write' | 'unscoped';
}

export interface HistoryEntry {
  sql: string;
  connectionId: string;
  at: string;
  durationMs: number;
  source?: string;
  error?: string;
}

export interface ExplainReply {
  plan: string;
  explanation?: string;
  aiError?: string;
  /** Why the statement was only planned, not run (its effects would outlast the rollback). */
  notRun?: string;
}

/** A schema snapshot's state, as the refresh and status routes answer it. */
export interface SnapStatus {
  exists?: boolean;
  changed?: boolean;
  generatedAt?: number;
  durationMs?: number;
  checkedAt?: number;
  checkDurationMs?: number;
  objectCount?: number;
  serverVersion?: string;
  dir?: string;
}
