// The shell's dialogs: the one confirmation that may be pending, the plan
// dialog's statement, and which of the other dialogs is open.

import type { ConnectionView } from '../api/types';

export interface ConfirmOptions {
  title: string;
  message: string;
  confirmLabel?: string;
  danger?: boolean;
}

export interface ConfirmRequest extends ConfirmOptions {
  resolve: (ok: boolean) => void;
}

export type DialogName = 'history' | 'activity' | 'top' | 'ai' | 'mcp';

export class Dialogs {
  /** The pending confirmation, shown until it is answered. */
  confirmState = $state<ConfirmRequest | null>(null);
  /** The statement the plan dialog explains. */
  planRequest = $state<{ connectionId: string; sql: string } | null>(null);
  /** Which of the history, monitoring and service dialogs is open. */
  open = $state<DialogName | null>(null);
  /** The saved connection the share dialog is open for. */
  shareTarget = $state.raw<ConnectionView | null>(null);

  /** Asks; answers whether the user agreed. */
  confirm(opts: ConfirmOptions): Promise<boolean> {
    // A second request answers the first with "no" rather than leaving it hanging.
    this.confirmState?.resolve(false);
    return new Promise<boolean>((resolve) => {
      this.confirmState = { ...opts, resolve };
    });
  }

  resolveConfirm(value: boolean): void {
    const s = this.confirmState;
    this.confirmState = null;
    s?.resolve(value);
  }
}
