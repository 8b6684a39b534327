// The monitoring views' traffic: a server's backends and its statement
// statistics, and the query history of every connection.

import { api } from '../api/client';
import type { HistoryEntry } from '../api/types';

export class MonitorOps {
  /** The backends of a connection's server. */
  activity(connectionId: string): Promise<unknown[]> {
    return api.activity(connectionId);
  }

  /** Cancels a backend's query, or terminates the backend. */
  async kill(connectionId: string, pid: number, terminate: boolean): Promise<void> {
    await api.killBackend(connectionId, pid, terminate);
  }

  /** pg_stat_statements of a connection's server in an order ('total', 'mean', ...). */
  statements(connectionId: string, order: string): Promise<unknown> {
    return api.statements(connectionId, order);
  }

  async resetStatements(connectionId: string): Promise<void> {
    await api.resetStatements(connectionId);
  }

  history(): Promise<HistoryEntry[]> {
    return api.history();
  }

  async clearHistory(): Promise<void> {
    await api.clearHistory();
  }
}
