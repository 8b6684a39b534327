// What the user is told: the toast over the status bar, and the log every
// error and notice goes to.

import { errorMessage } from '../api/errors';
import type { Dialogs } from './dialogs.svelte';
import { AppLog } from './log.svelte';

export class Notifications {
  readonly log = new AppLog();
  /** The toast on show, if any. */
  toast = $state<{ message: string; kind: string } | null>(null);
  /** A notice that stays on show for as long as what it tells lasts (a wait), if any. */
  notice = $state<string | null>(null);
  private toastTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly dialogs: Dialogs) {}

  /** An error goes to the log (which opens on it); anything else shows for a few seconds and is logged. */
  showToast(message: string, kind = 'error'): void {
    if (kind === 'error') {
      this.log.error(message);
      return;
    }
    this.toast = { message, kind };
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => {
      this.toast = null;
      this.toastTimer = null;
    }, 4000);
    this.log.info(message);
  }

  /** Shows a notice until it is taken back with null; each new notice is logged. */
  setNotice(message: string | null): void {
    if (message !== null && message !== this.notice) this.log.info(message);
    this.notice = message;
  }

  reportError(action: string, err: unknown, source?: string): void {
    this.log.error(errorMessage(err), { action, source });
  }

  async clearLog(): Promise<void> {
    const ok = await this.dialogs.confirm({ title: 'Clear log', message: 'Remove every entry from this workspace’s log.', confirmLabel: 'Clear' });
    if (ok) this.log.clear();
  }

  copyLogEntry(index: number): void {
    const text = this.log.copyText(index);
    void navigator.clipboard?.writeText(text).catch(() => {});
    this.log.dismiss(index);
  }
}
