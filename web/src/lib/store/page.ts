// The page's own traffic: the recent directories and switching to one, and
// the beacons sent as the page goes away.

import { api } from '../api/client';
import { sendPageHideBeacons, type PageHideOutcome, type PageHidePayload } from '../api/lifecycle';
import type { RecentDir } from '../api/types';

export class PageOps {
  recentDirs(): Promise<RecentDir[]> {
    return api.recentDirs();
  }

  async switchWorkspace(dir: string): Promise<void> {
    await api.switchWorkspace(dir);
  }

  /** The goodbye, the unsent log lines and the session document, as beacons. */
  sendPageHideBeacons(p: PageHidePayload): PageHideOutcome {
    return sendPageHideBeacons(p, (url, data) => navigator.sendBeacon(url, data));
  }
}
