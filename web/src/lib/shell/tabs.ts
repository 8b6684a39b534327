// Texts of the editor tab strip.

import type { ConnectionView } from '../api/types';
import { urlForm } from '../connections/text';
import { isSqlTab, type Tab } from '../store/tab.svelte';

/** The file path (or title); for an SQL tab also where it runs. */
export function tabTooltip(t: Tab, conn: ConnectionView | undefined): string {
  const head = t.filePath ?? t.title;
  if (!isSqlTab(t)) return head;
  if (!conn) return `${head}\nno connection`;
  const url = urlForm(conn);
  return t.sessionId ? `${head}\non ${url}, pg_backend_pid ${t.backendPid || '?'}` : `${head}\non ${url}, connects on first run`;
}
