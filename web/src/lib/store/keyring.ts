// The desktop keyring's prompt: the server waits on it without a word, and
// the prompt may open behind the window. While a call of the page is slow,
// the server is asked whether it waits for the keyring, and the user is told.

import { api } from '../api/client';
import { setSlowCallHook } from '../api/request';

export const KEYRING_WAIT_MESSAGE = 'Waiting for the desktop keyring: unlock or create it in the prompt';

/**
 * Watches for the keyring's wait: at each slow call, asks the server, and
 * while it waits asks again every `everyMs`; `tell` hears the message when a
 * wait begins and null when it is over, so that the notice stays for as long
 * as the wait lasts. Returns the function that stops watching.
 */
export function watchKeyringWait(tell: (message: string | null) => void, everyMs = 2000): () => void {
  let asking = false;
  let told = false;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const ask = async () => {
    timer = null;
    let waiting = false;
    try {
      waiting = !!(await api.keyring())?.waiting;
    } catch {
      // an older server, or none: nothing to tell
    }
    if (stopped) return;
    if (!waiting) {
      asking = false;
      if (told) tell(null);
      told = false;
      return;
    }
    if (!told) tell(KEYRING_WAIT_MESSAGE);
    told = true;
    timer = setTimeout(() => void ask(), everyMs);
  };
  setSlowCallHook(() => {
    if (asking || stopped) return;
    asking = true;
    void ask();
  });
  return () => {
    stopped = true;
    setSlowCallHook(null);
    if (timer) clearTimeout(timer);
    if (told) tell(null);
  };
}
