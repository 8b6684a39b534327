// The connection editor's requests: a test of the form as typed, saving it,
// and the name and description of a connection the user does not own.

import { api } from '../api/client';
import type { ConnectionView } from '../api/types';

export interface TestReply {
  serverVersion: string;
  lastConnected?: number;
  connectCount?: number;
}

export class ConnectionFormOps {
  /** Connects once with the form's settings and answers the server's version. */
  test(body: unknown): Promise<TestReply> {
    return api.testConnection(body);
  }

  save(payload: unknown): Promise<ConnectionView> {
    return api.saveConnection(payload);
  }

  async setMeta(identity: string, name: string, description: string, id?: string): Promise<void> {
    await api.setConnMeta(identity, name, description, id);
  }
}
