// The context menu of a row in the Connections panel: what a connection of
// each kind offers, in order. The panel shows it; the actions are the store's.

import type { ConnectionView } from '../api/types';

export interface RowMenuItem {
  label?: string;
  separator?: boolean;
  run?: () => void;
}

export interface RowMenuActions {
  edit(c: ConnectionView): void;
  test(c: ConnectionView): void;
  duplicate(c: ConnectionView): void;
  browse(c: ConnectionView): void;
  /** A new script in the scripts folder on this connection. */
  newScript(c: ConnectionView): void;
  disconnect(c: ConnectionView): void;
  remove(c: ConnectionView): void;
  unshare(c: ConnectionView): void;
  openSource(c: ConnectionView): void;
  promote(c: ConnectionView): void;
}

/** Saved, shared, and this session's or discovered connections each have their own menu. */
export function connectionRowMenu(c: ConnectionView, a: RowMenuActions): RowMenuItem[] {
  const test: RowMenuItem = { label: 'Test', run: () => a.test(c) };
  const duplicate: RowMenuItem = { label: 'Duplicate', run: () => a.duplicate(c) };
  const browse: RowMenuItem[] = [
    { label: 'Connect schema browser', run: () => a.browse(c) },
    { label: 'New script', run: () => a.newScript(c) },
  ];
  // Closing the connection's sessions is offered while it has any.
  if (c.connected) browse.push({ label: 'Disconnect', run: () => a.disconnect(c) });
  if (!c.origin) {
    return [
      { label: 'Edit', run: () => a.edit(c) },
      test,
      duplicate,
      ...browse,
      { separator: true },
      { label: 'Delete', run: () => a.remove(c) },
    ];
  }
  if (c.origin === 'shared') {
    return [test, duplicate, ...browse, { separator: true }, { label: 'Stop sharing', run: () => a.unshare(c) }];
  }
  const items: RowMenuItem[] = [{ label: 'Edit title and/or description', run: () => a.edit(c) }];
  if (c.sourceFile) items.push({ label: 'Open connection local file', run: () => a.openSource(c) });
  items.push({ label: 'Copy to saved connection', run: () => a.promote(c) }, test, ...browse);
  return items;
}
