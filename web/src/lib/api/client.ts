import { apiRequest, postJson, query } from './request';
import { queryStream } from './stream';
import type {
  ConnectionView,
  CreateSessionReply,
  ExplainReply,
  HistoryEntry,
  Meta,
  MutateRequest,
  QueryBody,
  RecentDir,
  RowsPage,
  SchemaInfo,
  SettingsPayload,
  SnapStatus,
  StreamRecord,
  TxStatus,
} from './types';

// Connection ids (which may hold ":" and "/") and result ids are
// percent-encoded as one path segment; session ids are used as they are.
const enc = encodeURIComponent;
const del = <T = unknown>(url: string) => apiRequest<T>(url, { method: 'DELETE' });
const post = <T = unknown>(url: string, body?: unknown) =>
  body === undefined ? apiRequest<T>(url, { method: 'POST' }) : postJson<T>(url, body);

type Root = 'workspace' | 'scripts' | 'settings' | 'schema' | string;

export const api = {
  meta: () => apiRequest<Meta>('/api/meta'),
  recentDirs: () => apiRequest<RecentDir[]>('/api/recent-dirs'),
  keyring: () => apiRequest<{ waiting: boolean }>('/api/keyring'),
  switchWorkspace: (dir: string) => post('/api/workspace', { dir }),

  settings: () => apiRequest<SettingsPayload>('/api/settings'),
  setSetting: (scope: 'global' | 'local', key: string, value: unknown) =>
    post<SettingsPayload>('/api/settings', { scope, key, value: value === undefined ? null : value }),

  files: (glob: string, root: Root = 'workspace', conn = '') =>
    apiRequest<{ files: { path: string; dir: boolean; size: number }[] | null; truncated?: boolean }>(
      `/api/files${query({ glob, root, conn })}`,
    ),
  readFile: (path: string, root: Root = 'workspace', conn = '') =>
    apiRequest<{ content: string }>(`/api/files/read${query({ path, root, conn })}`),
  writeFile: (path: string, content: string, root: Root = 'workspace') =>
    post('/api/files/write', { path, content, root }),
  mkdir: (path: string, root: Root = 'workspace') => post('/api/files/mkdir', { path, root }),
  renameFile: (from: string, to: string, root: Root = 'workspace') => post('/api/files/rename', { from, to, root }),
  copyFile: (from: string, to: string, root: Root = 'workspace') => post('/api/files/copy', { from, to, root }),
  deleteFile: (path: string, root: Root = 'workspace') => post('/api/files/delete', { path, root }),

  schemaRefresh: (connectionId: string, force = false) => post<SnapStatus>('/api/schema/refresh', { connectionId, force }),
  schemaStatus: (conn: string) => apiRequest<SnapStatus>(`/api/schema/status${query({ conn })}`),
  /** A snapshot's dependency lists; with `readAfter`, read once it has settled. */
  schemaDeps: (conn: string, readAfter?: Promise<unknown>) =>
    apiRequest<{ deps: Record<string, string[]>; usedBy: Record<string, string[]> }>(
      `/api/schema/deps${query({ conn })}`,
      {},
      readAfter,
    ),
  schemaRefreshObject: (connectionId: string, path: string) =>
    post<{ missing: boolean; changed: boolean; content: string }>('/api/schema/refresh-object', {
      connectionId,
      path,
    }),
  copyFileToClipboard: (path: string) => post('/api/clipboard/file', { path }),

  getSession: () => apiRequest<Record<string, unknown>>('/api/session'),
  saveSession: (doc: unknown) => post('/api/session', doc),
  saveSessionText: (text: string) => apiRequest('/api/session', { method: 'POST', body: text }),
  getEventLog: () => apiRequest<unknown[]>('/api/eventlog'),
  appendEventLog: (text: string) => apiRequest('/api/eventlog/append', { method: 'POST', body: text }),
  clearEventLog: () => del('/api/eventlog'),

  listConnections: () => apiRequest<ConnectionView[]>('/api/connections'),
  saveConnection: (form: unknown) => post<ConnectionView>('/api/connections', form),
  testConnection: (form: unknown) =>
    post<{ serverVersion: string; lastConnected?: number; connectCount?: number }>('/api/connections/test', form),
  /** id: the entry named (the command line's or a discovered one keeps its name apart). */
  setConnMeta: (identity: string, name: string, description: string, id?: string) =>
    post('/api/connections/meta', id ? { identity, id, name, description } : { identity, name, description }),
  deleteConnection: (id: string) => del(`/api/connections/${enc(id)}`),
  promoteConnection: (id: string) => post<ConnectionView>(`/api/connections/${enc(id)}/promote`),
  rememberDirConnection: (ref: string) => post('/api/workspace/connection', { ref }),
  disconnect: (id: string) => post(`/api/connections/${enc(id)}/disconnect`),

  createSession: (connectionId: string, owner: 'tab' | 'schema', label = '') =>
    post<CreateSessionReply>('/api/sessions', { connectionId, owner, label }),
  deleteSession: (sid: string) => del<{ ok: boolean }>(`/api/sessions/${sid}`),
  sessionKeepalive: (ids: string[]) => post<{ dead: string[] }>('/api/sessions/keepalive', { ids }),
  sessionQueryStream: (sid: string, body: QueryBody, onRecord: (rec: StreamRecord) => void) =>
    queryStream(`/api/sessions/${sid}/query`, body, onRecord),
  resultRows: (sid: string, rid: string, offset: number, limit: number) =>
    apiRequest<RowsPage>(`/api/sessions/${sid}/results/${enc(rid)}/rows${query({ offset, limit })}`),
  sessionMutate: (sid: string, body: MutateRequest) =>
    post<{ rowsAffected: number; txStatus?: TxStatus }>(`/api/sessions/${sid}/mutate`, body),
  sessionCancel: (sid: string) => post<{ canceled: boolean }>(`/api/sessions/${sid}/cancel`),
  sessionSchema: (sid: string) => apiRequest<SchemaInfo[]>(`/api/sessions/${sid}/schema`),

  history: () => apiRequest<HistoryEntry[]>('/api/history'),
  clearHistory: () => del('/api/history'),
  mcpStatus: () =>
    apiRequest<{
      sessions: { pid: number; readOnly: boolean }[] | null;
      httpEnabled: boolean;
      httpUrl: string;
      command: string;
      recent: unknown[] | null;
    }>('/api/mcp/status'),
  setMcpHttp: (enabled: boolean) => post('/api/mcp/http', { enabled }),
  saveDownload: (filename: string, content: string) => post<{ path: string }>('/api/download', { filename, content }),
  /** The same with a body built by DownloadBody, for a file too large to be one string. */
  saveDownloadBody: (body: Blob) => apiRequest<{ path: string }>('/api/download', { method: 'POST', body }),

  statements: (id: string, order: string) =>
    apiRequest(`/api/connections/${enc(id)}/statements${query({ order })}`),
  resetStatements: (id: string) => post(`/api/connections/${enc(id)}/statements/reset`),
  activity: (id: string) => apiRequest<unknown[]>(`/api/connections/${enc(id)}/activity`),
  killBackend: (id: string, pid: number, terminate: boolean) =>
    post(`/api/connections/${enc(id)}/activity/${pid}/kill${query({ terminate: terminate ? 'true' : 'false' })}`),

  aiStatus: () => apiRequest<{ configured: boolean; model: string; models: string[] }>('/api/ai/status'),
  aiSettings: (apiKey: string, model: string, clearKey = false) => post('/api/ai/settings', { apiKey, model, clearKey }),
  aiGenerate: (connectionId: string, prompt: string) => post<{ sql: string }>('/api/ai/generate', { connectionId, prompt }),
  aiFix: (connectionId: string, sql: string, error: string) =>
    post<{ sql: string; explanation?: string }>('/api/ai/fix', { connectionId, sql, error }),
  aiExplain: (connectionId: string, sql: string, confirmed?: 'write' | 'unscoped') =>
    post<ExplainReply>('/api/ai/explain', confirmed ? { connectionId, sql, confirmed } : { connectionId, sql }),

  cloudStatus: () => apiRequest<{ signedIn: boolean; email?: string; team?: string }>('/api/cloud/status'),
  cloudLogin: (email: string, password: string) => post('/api/cloud/login', { email, password }),
  cloudLogout: () => post('/api/cloud/logout'),
  cloudGroups: () => apiRequest('/api/cloud/groups'),
  cloudShare: (connectionId: string, group: string) => post('/api/cloud/share', { connectionId, group }),
  cloudUnshare: (id: string) => post('/api/cloud/unshare', { id }),
  cloudOpen: (path: string) => post('/api/cloud/open', { path }),
  reveal: (path: string) => post('/api/reveal', { path }),
  openTerminal: (path: string) => post('/api/open-terminal', { path }),
};

export type Api = typeof api;
