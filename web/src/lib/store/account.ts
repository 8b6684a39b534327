// The Quelt account's requests beyond signing in: its web pages and sharing
// a saved connection with the team.

import { api } from '../api/client';

export class AccountOps {
  /** Opens a page of the account's website in the system browser. */
  async open(path: string): Promise<void> {
    await api.cloudOpen(path);
  }

  /** The team's connection groups. */
  async groups(): Promise<string[]> {
    const r = await api.cloudGroups();
    const list = (r as { groups?: string[] | null } | null)?.groups;
    return Array.isArray(list) ? list : [];
  }

  /** Shares a saved connection, credentials included, into a group of the team. */
  async share(connectionId: string, group: string): Promise<void> {
    await api.cloudShare(connectionId, group);
  }
}
