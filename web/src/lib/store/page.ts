// The page's own traffic: the recent directories and switching to one, the
// keepalive of live tab sessions and the beacons sent as the page goes away.

import { api } from '../api/client';
import { sendPageHideBeacons, startKeepalive, type PageHideOutcome, type PageHidePayload } from '../api/lifecycle';
import type { RecentDir } from '../api/types';
import type { StoreHost } from './host';

export type PageHost = Pick<StoreHost, 'liveSessionIds' | 'dropDeadSessions'>;

export class PageOps {
  constructor(private readonly host: PageHost) {}

  recentDirs(): Promise<RecentDir[]> {
    return api.recentDirs();
  }

  async switchWorkspace(dir: string): Promise<void> {
    await api.switchWorkspace(dir);
  }

  /** Keeps the tabs' sessions alive on the server; dead ones leave their tabs. */
  startKeepalive(): { stop: () => void; tick: () => Promise<void> } {
    return startKeepalive(
      () => this.host.liveSessionIds(),
      (ids) => api.sessionKeepalive(ids),
      (dead) => this.host.dropDeadSessions(dead),
    );
  }

  /** The goodbye, the unsent log lines and the session document, as beacons. */
  sendPageHideBeacons(p: PageHidePayload): PageHideOutcome {
    return sendPageHideBeacons(p, (url, data) => navigator.sendBeacon(url, data));
  }
}
