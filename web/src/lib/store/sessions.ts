// The database sessions of the editor tabs: opening one per tab (one
// creation in flight per tab), closing it, keeping the live ones alive on the
// server, dropping the ones the server lost, and sending a request once more
// on a fresh session when the server answers that the old one expired.

import { api } from '../api/client';
import { errorMessage, isSessionExpired } from '../api/errors';
import { startKeepalive } from '../api/lifecycle';
import type { Notifications } from './notify.svelte';
import { isSqlTab, type Tab } from './tab.svelte';

export const SESSION_RECREATED =
  'Session was recreated; SET, temp tables and open transactions from earlier runs are gone';
export const SESSION_LOST_TX = 'the session and its open transaction were lost; run again to continue';

/** What the tab sessions learn from, and tell, the rest of the application. */
export interface SessionEvents {
  /** The open tabs: a creation for a tab no longer among them is given up. */
  tabs(): readonly Tab[];
  /** The connection a tab runs on (its own, else the schema browser's); null for none. */
  connectionFor(tab: Tab): string | null;
  /** A session opened for a tab on a connection of a server of that version. */
  opened(tab: Tab, connId: string, serverVersion: string): void;
  /** A tab's connection changed, or it was detached from every connection. */
  connectionChanged(tab: Tab): void;
  /** The server's list of connections (which of them are in use) may have changed. */
  connectionsChanged(): Promise<void>;
}

/** A pending creation and the connection it opens a session on. */
interface Creation {
  conn: string;
  promise: Promise<string>;
}

/**
 * After session_expired the session is gone on the server. Re-running on a
 * fresh session is only sound when no transaction was open: otherwise the
 * statements meant for that transaction would run (and commit) on their own.
 */
function retryAllowed(tab: Tab): boolean {
  return tab.txStatus === undefined || tab.txStatus === 'idle';
}

export class TabSessions {
  /** Tab id to its pending session creation. */
  private readonly creations = new Map<number, Creation>();

  constructor(
    private readonly notify: Notifications,
    private readonly events: SessionEvents,
  ) {}

  /** The tab's session id, opening a session first when it has none. */
  ensure(tab: Tab): Promise<string> {
    if (tab.sessionId) return Promise.resolve(tab.sessionId);
    const connId = tab.connectionId;
    // A creation for the connection the tab had before is not this tab's
    // session any more: it closes itself when it answers.
    const pending = this.creations.get(tab.id);
    if (pending && pending.conn === connId) return pending.promise;
    if (!connId) return Promise.reject(new Error('no connection for this tab'));
    const creation = { conn: connId } as Creation;
    const p = (async () => {
      const r = await api.createSession(connId, 'tab', tab.title);
      if (!this.events.tabs().includes(tab) || tab.connectionId !== connId || this.creations.get(tab.id) !== creation) {
        // The tab closed or changed connection while the session opened (or a
        // later creation took over): close it again rather than leave an
        // orphan on the server.
        void api.deleteSession(r.sessionId).catch(() => {});
        throw new Error('the tab changed while its session was opening');
      }
      tab.sessionId = r.sessionId;
      tab.backendPid = r.backendPid ?? 0;
      tab.connectedAt = Date.now();
      tab.txStatus = 'idle';
      this.events.opened(tab, connId, r.serverVersion);
      return r.sessionId;
    })();
    creation.promise = p;
    this.creations.set(tab.id, creation);
    const forget = () => {
      if (this.creations.get(tab.id) === creation) this.creations.delete(tab.id);
    };
    p.then(forget, forget);
    return p;
  }

  /** The pending creation of a session on a connection, if there is one. */
  opening(connId: string): Promise<string> | undefined {
    for (const c of this.creations.values()) if (c.conn === connId) return c.promise;
    return undefined;
  }

  /** Closes the tab's session on the server; the tab holds none afterwards. */
  close(tab: Tab): void {
    const sid = tab.sessionId;
    tab.clearSession();
    if (sid) void api.deleteSession(sid).catch(() => {});
  }

  /** A tab that closes: its session closes and a creation under way closes what it opens. */
  release(tab: Tab): void {
    this.close(tab);
    this.creations.delete(tab.id);
  }

  liveIds(): string[] {
    const ids: string[] = [];
    for (const t of this.events.tabs()) if (t.sessionId) ids.push(t.sessionId);
    return ids;
  }

  /** A live tab session on a connection, if any. */
  forConnection(id: string): string | null {
    for (const t of this.events.tabs()) if (t.connectionId === id && t.sessionId) return t.sessionId;
    return null;
  }

  /** The server lost these sessions: their tabs open fresh ones on their next run. */
  dropDead(ids: string[]): void {
    const dead = new Set(ids);
    for (const t of this.events.tabs()) {
      if (!t.sessionId || !dead.has(t.sessionId)) continue;
      // The next run opens a fresh session; say so when a transaction was
      // open, or its statements would seem to continue it.
      if (t.txStatus === 'tx' || t.txStatus === 'failed')
        this.notify.log.error(`The session of tab "${t.title}" and its open transaction were lost on the server`, {
          source: 'query',
        });
      t.clearSession();
    }
  }

  /** Moves a tab to a connection (null: none), opening a session there. */
  async setConnection(tab: Tab, id: string | null): Promise<void> {
    tab.detached = false;
    if (tab.connectionId === id && tab.sessionId) return;
    this.close(tab);
    tab.connectionId = id;
    this.events.connectionChanged(tab);
    if (id) {
      try {
        await this.ensure(tab);
      } catch (e) {
        this.notify.showToast(errorMessage(e));
      }
    }
  }

  /** Takes a tab off every connection: its session closes and its file remembers it as detached. */
  async detach(tab: Tab): Promise<void> {
    await this.setConnection(tab, null);
    tab.detached = true;
    this.events.connectionChanged(tab);
  }

  /** Closes the tab's session, or opens one on its connection. */
  async toggle(tab: Tab): Promise<void> {
    if (tab.sessionId) {
      this.close(tab);
      await this.events.connectionsChanged();
      return;
    }
    const conn = this.events.connectionFor(tab);
    if (!conn) {
      this.notify.showToast('Pick a connection for this tab first');
      return;
    }
    if (!tab.connectionId) tab.connectionId = conn;
    try {
      await this.ensure(tab);
      await this.events.connectionsChanged();
    } catch (e) {
      this.notify.showToast(errorMessage(e));
    }
  }

  /** Opens a session for a new SQL tab that has a connection; a failure is shown. */
  openFor(tab: Tab): void {
    if (tab.connectionId && isSqlTab(tab)) this.ensure(tab).catch((e) => this.notify.showToast(errorMessage(e)));
  }

  /**
   * Sends a request on the tab's session; when the server answers that the
   * session expired, sends it once more on a fresh one if that is sound, else
   * fails saying the transaction was lost.
   */
  async withRetry<T>(tab: Tab, send: () => Promise<T>): Promise<T> {
    try {
      return await send();
    } catch (e) {
      if (!isSessionExpired(e)) throw e;
      const retry = retryAllowed(tab);
      tab.clearSession();
      if (!retry) throw new Error(SESSION_LOST_TX);
      this.notify.showToast(SESSION_RECREATED, 'info');
      return await send();
    }
  }

  /** Keeps the tabs' sessions alive on the server; dead ones leave their tabs. */
  startKeepalive(): { stop: () => void; tick: () => Promise<void> } {
    return startKeepalive(
      () => this.liveIds(),
      (ids) => api.sessionKeepalive(ids),
      (dead) => this.dropDead(dead),
    );
  }
}
