// The two settings scopes as the server last returned them without an
// error: the value in effect for a key, loading them and reporting bad values
// once, changing a value in a scope, the theme, the one-time move of a theme
// kept in browser storage, keeping the global file documented with its
// commented template without ever losing what the user wrote, and the tabs
// that show the settings.

import { api } from '../api/client';
import type { SettingsPayload } from '../api/types';
import { findSetting, resolveSetting, settingsIssue } from '../settings/registry';
import { decideSettingsTemplate } from '../settings/template';
import type { Notifications } from './notify.svelte';
import { Tab } from './tab.svelte';
import type { Tabs } from './tabs.svelte';

/** A setting that is a finite number, else undefined. */
export function finiteNumber(v: unknown): number | undefined {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  return undefined;
}

export function clampInt(v: unknown, lo: number, hi: number, dflt: number): number {
  const n = finiteNumber(v);
  if (n === undefined) return dflt;
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

export const THEME_STORAGE_KEY = 'quelt.theme';

export interface StorageLike {
  getItem(k: string): string | null;
  removeItem(k: string): void;
}

export class Settings {
  scopes = $state.raw<SettingsPayload>({ global: {}, local: {}, globalPath: '', localPath: '' });
  loaded = $state(false);
  /** Title and detail of the last reported settings issue ('' for none). */
  lastIssue = '';
  /** The last settings reply carried an error (a file that does not parse). */
  lastReplyError = false;
  /** The category the Settings tab scrolls to when it opens. */
  jumpCategory = $state<string | null>(null);

  constructor(
    private readonly notify: Notifications,
    private readonly tabs: Tabs,
  ) {}

  // ---------------------------------------------------------------- reading

  get global(): Record<string, unknown> {
    return this.scopes.global;
  }

  get local(): Record<string, unknown> {
    return this.scopes.local;
  }

  get globalPath(): string {
    return this.scopes.globalPath;
  }

  get localPath(): string {
    return this.scopes.localPath;
  }

  /** The value in effect for a registry key (local, then global, then the default); nothing for other keys. */
  get(key: string): unknown {
    const entry = findSetting(key);
    if (!entry) return undefined;
    return resolveSetting(entry, this.scopes.global, this.scopes.local);
  }

  num(key: string): number | undefined {
    return finiteNumber(this.get(key));
  }

  /** A binding text of the settings, '' when it is not a text. */
  keyBinding(key: string): string {
    const v = this.get(key);
    return typeof v === 'string' ? v : '';
  }

  get runKeybinding(): string {
    const v = this.get('run.keybinding');
    return typeof v === 'string' ? v : 'F5';
  }

  get terminalKeybinding(): string {
    const v = this.get('terminal.keybinding');
    return typeof v === 'string' ? v : 'Ctrl+`';
  }

  get theme(): 'dark' | 'light' {
    return this.get('theme') === 'light' ? 'light' : 'dark';
  }

  // ------------------------------------------------------ loading, changing

  /** Takes the scopes of a reply, unless it carried an error (the last good ones stay). */
  private apply(reply: SettingsPayload | null | undefined): void {
    if (!reply || reply.error) return;
    this.scopes = {
      global: reply.global ?? {},
      local: reply.local ?? {},
      globalPath: reply.globalPath ?? '',
      localPath: reply.localPath ?? '',
    };
  }

  /** Logs what is wrong with a reply once per distinct issue; answers whether there was one. */
  private noteIssues(reply: SettingsPayload | null | undefined): boolean {
    this.lastReplyError = !!reply?.error;
    const issue = reply ? settingsIssue(reply) : null;
    const text = issue ? `${issue.title}\n${issue.detail}` : '';
    if (text !== this.lastIssue) {
      this.lastIssue = text;
      if (issue) this.notify.log.error(issue.title, { detail: issue.detail, source: 'settings' });
    }
    return issue !== null;
  }

  async reload(opts: { logThrow?: boolean; fromFile?: 'global' | 'local'; reply?: ReturnType<typeof api.settings> } = {}): Promise<void> {
    try {
      const reply = await (opts.reply ?? api.settings());
      const issue = this.noteIssues(reply);
      if (reply && !reply.error) {
        this.apply(reply);
        if (opts.fromFile && !issue) {
          const path = (opts.fromFile === 'global' ? reply.globalPath : reply.localPath) || 'settings.json';
          this.notify.log.info(`Settings loaded from ${path}`, 'settings');
        }
      }
    } catch (e) {
      if (opts.logThrow) this.notify.reportError('Loading settings', e, 'settings');
    } finally {
      this.loaded = true;
    }
  }

  /** Sets (or with null removes) a key in a scope; answers whether it was stored. */
  async set(scope: 'global' | 'local', key: string, value: unknown): Promise<boolean> {
    try {
      const reply = await api.setSetting(scope, key, value);
      this.noteIssues(reply);
      this.apply(reply);
      return true;
    } catch (e) {
      this.notify.reportError(`Saving the setting ${key}`, e, 'settings');
      return false;
    }
  }

  /** The theme lives in the global scope only: a local one is removed first. */
  async setTheme(value: 'dark' | 'light'): Promise<boolean> {
    if (Object.prototype.hasOwnProperty.call(this.scopes.local, 'theme')) {
      await this.set('local', 'theme', null);
    }
    return this.set('global', 'theme', value);
  }

  /**
   * Start-up, after the settings have loaded: a theme an older page kept in
   * browser storage moves into the global scope (unless one is there), and a
   * theme in the local scope, which only the global scope may hold, goes.
   */
  async migrateStoredTheme(storage: StorageLike | null = safeStorage()): Promise<void> {
    const kept = storage?.getItem(THEME_STORAGE_KEY);
    if (storage && (kept === 'light' || kept === 'dark')) {
      const hadTheme = Object.prototype.hasOwnProperty.call(this.scopes.global, 'theme');
      const ok = hadTheme || (await this.set('global', 'theme', kept));
      if (ok) storage.removeItem(THEME_STORAGE_KEY);
    }
    if (Object.prototype.hasOwnProperty.call(this.scopes.local, 'theme')) {
      await this.set('local', 'theme', null);
    }
  }

  /**
   * Writes the commented template into the global settings file unless it is
   * there already. Refuses while the last settings reply carried an error or
   * the file's text does not parse, and builds the template from the file's own
   * members, so no key the user (or another part of the system) set is lost.
   * Failures are ignored.
   */
  async ensureGlobalDocumented(): Promise<void> {
    try {
      const r = await api.readFile('global/settings.json', 'settings');
      const text = typeof r?.content === 'string' ? r.content : null;
      if (text === null) return;
      const decision = decideSettingsTemplate(text, this.lastReplyError);
      if (!decision.write) return;
      await api.writeFile('global/settings.json', decision.text, 'settings');
    } catch {
      // the template is only documentation
    }
  }

  // ------------------------------------------------------------------- tabs

  /** Opens (or activates) the Settings tab, scrolled to a category. */
  open(category?: string): void {
    this.jumpCategory = category ?? null;
    const existing = this.tabs.list.find((t) => t.kind === 'settings');
    if (existing) {
      this.tabs.activeId = existing.id;
      return;
    }
    const tab = new Tab({ title: 'Settings', kind: 'settings', connectionId: null });
    tab.preview = true;
    this.tabs.replacePreviewSlot(tab);
  }

  /** Opens a scope's settings file as a pinned tab (the global one documented first). */
  async openFile(scope: 'global' | 'local'): Promise<void> {
    if (scope === 'local' && !this.scopes.localPath) {
      this.notify.showToast('This directory has no local settings file', 'info');
      return;
    }
    const path = `${scope}/settings.json`;
    const open = this.tabs.list.find((t) => t.fileRoot === 'settings' && t.filePath === path);
    if (open) {
      this.tabs.activeId = open.id;
      return;
    }
    if (scope === 'global') await this.ensureGlobalDocumented();
    try {
      const r = await api.readFile(path, 'settings');
      const tab = new Tab({ sql: r?.content ?? '', title: 'settings.json', filePath: path, fileRoot: 'settings', connectionId: null });
      tab.savedSql = tab.sql;
      this.tabs.list.push(tab);
      this.tabs.activeId = tab.id;
    } catch (e) {
      this.notify.reportError(`Opening ${path}`, e, 'settings');
    }
  }
}

function safeStorage(): StorageLike | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}
