// The assistant's requests: SQL from words, a fix for a failed statement,
// a plan with its reading, and the key and model it runs with. The key is
// passed through once and kept nowhere here.

import { api } from '../api/client';
import { isConfirmWrite } from '../api/errors';
import type { ExplainReply } from '../api/types';

export class AssistantOps {
  /** SQL for a request in words, on a connection's schema ('' for none). */
  async generate(connectionId: string, prompt: string): Promise<string> {
    const r = await api.aiGenerate(connectionId, prompt);
    return r?.sql ?? '';
  }

  fix(connectionId: string, sql: string, error: string): Promise<{ sql: string; explanation?: string }> {
    return api.aiFix(connectionId, sql, error);
  }

  /**
   * The rolled-back EXPLAIN ANALYZE of a statement, with the assistant's
   * reading when it is configured. On a connection marked as production the
   * server asks first when the statement writes: `confirm` answers for the
   * user, and a refusal gives null.
   */
  async explain(
    connectionId: string,
    sql: string,
    confirm: (verdict: 'write' | 'unscoped') => Promise<boolean>,
  ): Promise<ExplainReply | null> {
    try {
      return await api.aiExplain(connectionId, sql);
    } catch (e) {
      if (!isConfirmWrite(e)) throw e;
      if (!(await confirm(e.verdict))) return null;
      return api.aiExplain(connectionId, sql, e.verdict);
    }
  }

  /** Stores a key (none for '' : the stored one stays) and a model. */
  async saveSettings(apiKey: string, model: string): Promise<void> {
    await api.aiSettings(apiKey, model, false);
  }

  /** Deletes the stored key. */
  async removeKey(model: string): Promise<void> {
    await api.aiSettings('', model, true);
  }
}
