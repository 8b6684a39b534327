// The connection pickers: one for the schema browser, one for an editor tab.
// Both are the editor module's quick pick; the entries are grouped by kind.

import { loadEditorModule } from '../editor/load';
import type { AppStore } from '../store/app.svelte';
import type { Tab } from '../store/tab.svelte';
import { pickerEntries, type PickerEntry } from '../connections/text';

type Anchor = { x: number; y: number; align?: 'above' | 'below'; alignX?: 'left' | 'right' };
type QuickItem = { id: string; label: string; description?: string } | { separator: string };

const DISCONNECT = '__disconnect__';

/** What the pickers use of the store. */
export type PickerStore = Pick<AppStore, 'connections' | 'notify' | 'settings'>;

function quickItems(entries: PickerEntry[]): QuickItem[] {
  const out: QuickItem[] = [];
  for (const e of entries) {
    if (e.kind === 'header') out.push({ separator: e.label });
    else if (e.kind === 'separator') out.push({ separator: '' });
    else out.push({ id: e.id!, label: e.label, description: e.description });
  }
  return out;
}

async function pick(items: QuickItem[], prompt: string, anchor?: Anchor): Promise<string | null> {
  const m = await loadEditorModule();
  return m.showQuickPick(items as never, prompt, anchor as never);
}

export async function pickSchemaConnection(store: PickerStore, anchor?: Anchor): Promise<void> {
  if (store.connections.list.length === 0) {
    store.notify.showToast('No connections available yet', 'info');
    return;
  }
  const items = quickItems(pickerEntries(store.connections.list, store.connections.activeId, store.settings.get('connection.display')));
  if (store.connections.activeId) items.push({ separator: '' }, { id: DISCONNECT, label: 'Disconnect' });
  try {
    const id = await pick(items, 'Select a connection for the schema browser', anchor);
    if (!id) return;
    if (id === DISCONNECT) store.connections.clearActive();
    else store.connections.pick(id);
  } catch (e) {
    store.notify.reportError('Choosing a connection for the schema browser', e, 'connection');
  }
}

export async function pickTabConnection(store: PickerStore & Pick<AppStore, 'sessions' | 'tabs'>, tab: Tab, anchor?: Anchor): Promise<void> {
  const current = store.tabs.connId(tab);
  const items = quickItems(pickerEntries(store.connections.list, current, store.settings.get('connection.display')));
  items.push({ separator: '' }, { id: DISCONNECT, label: 'Disconnect' });
  let id: string | null;
  try {
    id = await pick(items, 'Select a connection for this tab', anchor);
  } catch (e) {
    store.notify.reportError('Choosing a connection for this tab', e, 'connection');
    return;
  }
  if (!id) return;
  if (id === DISCONNECT) {
    await store.sessions.detach(tab);
    return;
  }
  const entry = items.find((i) => 'id' in i && i.id === id) as { label: string } | undefined;
  try {
    await store.sessions.setConnection(tab, id);
  } catch (e) {
    store.notify.reportError(`Switching the tab connection to ${entry?.label ?? id}`, e, 'connection');
  }
}
