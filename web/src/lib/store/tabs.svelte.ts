// The editor tabs: their order, the active one, the one preview slot that a
// single click fills, and closing them with their sessions.

import type { TabSessions } from './sessions';
import { isDirtyFile, isSqlTab, Tab, type TabKind } from './tab.svelte';

/** What the tabs learn from, and tell, the rest of the application. */
export interface TabEvents {
  /** The schema browser's connection, which a tab without its own runs on. */
  defaultConnection(): string | null;
  /** A tab closes (its file remembers the connection it had). */
  closing(tab: Tab): void;
}

export class Tabs {
  list = $state<Tab[]>([]);
  /** The active tab's id; 0 for none. */
  activeId = $state(0);

  constructor(
    private readonly sessions: TabSessions,
    private readonly events: TabEvents,
  ) {}

  get active(): Tab | undefined {
    return this.list.find((t) => t.id === this.activeId);
  }

  byId(id: number): Tab | undefined {
    return this.list.find((t) => t.id === id);
  }

  /** Appends a tab and makes it the active one. */
  add(tab: Tab): Tab {
    this.list.push(tab);
    this.activeId = tab.id;
    return tab;
  }

  /** The connection an SQL tab runs on: its own, else the schema browser's; null for none. */
  connId(tab: Tab | undefined | null): string | null {
    if (!tab || tab.detached || !isSqlTab(tab)) return null;
    return tab.connectionId ?? this.events.defaultConnection();
  }

  /** Opens a tab (on the schema browser's connection unless told otherwise), with a session when it is an SQL tab. */
  newTab(sql = '', title = 'query', connectionId?: string | null, kind?: TabKind): Tab {
    const tab = new Tab({ sql, title, kind, connectionId: connectionId === undefined ? this.events.defaultConnection() : connectionId });
    this.add(tab);
    this.sessions.openFor(tab);
    return tab;
  }

  openPreview(sql: string, title: string, connectionId: string | null): Tab {
    const tab = new Tab({ sql, title, connectionId });
    tab.preview = true;
    tab.previewSql = sql;
    this.replacePreviewSlot(tab);
    return tab;
  }

  /** Puts a tab in the preview slot, in place of the preview there unless that one is kept. */
  replacePreviewSlot(tab: Tab): void {
    // A running preview, or one with text typed into it, keeps its tab.
    for (const t of this.list)
      if (t.preview && (t.running || isDirtyFile(t) || (t.previewSql !== undefined && t.sql !== t.previewSql))) this.pin(t.id);
    const idx = this.list.findIndex((t) => t.preview);
    if (idx >= 0) {
      this.sessions.close(this.list[idx]);
      this.list[idx] = tab;
    } else {
      this.list.push(tab);
    }
    this.activeId = tab.id;
  }

  /** A preview tab that was typed into is kept. */
  pinEdited(): void {
    for (const t of this.list) if (t.preview && t.previewSql !== undefined && t.sql !== t.previewSql) this.pin(t.id);
  }

  /** Keeps each preview tab as soon as it is typed into. Installs an effect: call inside an effect root. */
  watchPreviews(): void {
    $effect(() => this.pinEdited());
  }

  /** Keeps a preview tab: the next preview opens beside it. */
  pin(id: number): void {
    const t = this.byId(id);
    if (!t) return;
    t.preview = false;
    t.previewSql = undefined;
  }

  move(id: number, targetId: number, before: boolean): void {
    const from = this.list.findIndex((t) => t.id === id);
    if (from < 0 || !this.list.some((t) => t.id === targetId) || id === targetId) return;
    const [tab] = this.list.splice(from, 1);
    const to = this.list.findIndex((t) => t.id === targetId);
    this.list.splice(before ? to : to + 1, 0, tab);
    this.pin(id);
  }

  /** Closes a tab with its session, whatever it holds (closeTabs asks about unsaved text first). */
  close(id: number): void {
    const idx = this.list.findIndex((t) => t.id === id);
    if (idx < 0) return;
    const tab = this.list[idx];
    this.events.closing(tab);
    this.sessions.release(tab);
    this.list.splice(idx, 1);
    if (this.activeId === id) {
      const next = this.list[idx] ?? this.list[this.list.length - 1];
      this.activeId = next ? next.id : 0;
    }
  }

  closeOthers(id: number): void {
    for (const t of [...this.list]) if (t.id !== id) this.close(t.id);
  }

  closeRight(id: number): void {
    const idx = this.list.findIndex((t) => t.id === id);
    for (const t of this.list.slice(idx + 1)) this.close(t.id);
  }

  closeLeft(id: number): void {
    const idx = this.list.findIndex((t) => t.id === id);
    for (const t of this.list.slice(0, Math.max(0, idx))) this.close(t.id);
  }
}
