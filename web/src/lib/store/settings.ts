// The store's side of the two settings scopes: loading them and reporting
// bad values once, changing a value in a scope, the theme, the one-time move
// of a theme kept in browser storage, and keeping the global file documented
// with its commented template without ever losing what the user wrote.

import { api } from '../api/client';
import type { SettingsPayload } from '../api/types';
import { settingsIssue } from '../settings/registry';
import { decideSettingsTemplate } from '../settings/template';
import type { StoreHost } from './host';

type ReloadSettingsHost = Pick<StoreHost, 'lastSettingsIssue' | 'lastSettingsReplyError' | 'notify' | 'settings' | 'settingsLoaded'>;
type SetSettingHost = Pick<StoreHost, 'lastSettingsIssue' | 'lastSettingsReplyError' | 'notify' | 'settings'>;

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

/** Takes the scopes of a reply, unless it carried an error (the last good ones stay). */
export function applySettings(store: Pick<StoreHost, 'settings'>, reply: SettingsPayload | null | undefined): void {
  if (!reply || reply.error) return;
  store.settings = {
    global: reply.global ?? {},
    local: reply.local ?? {},
    globalPath: reply.globalPath ?? '',
    localPath: reply.localPath ?? '',
  };
}

/** Logs what is wrong with a reply once per distinct issue; answers whether there was one. */
export function noteSettingsIssues(store: Pick<StoreHost, 'lastSettingsIssue' | 'lastSettingsReplyError' | 'notify'>, reply: SettingsPayload | null | undefined): boolean {
  store.lastSettingsReplyError = !!reply?.error;
  const issue = reply ? settingsIssue(reply) : null;
  const text = issue ? `${issue.title}\n${issue.detail}` : '';
  if (text !== store.lastSettingsIssue) {
    store.lastSettingsIssue = text;
    if (issue) store.notify.log.error(issue.title, { detail: issue.detail, source: 'settings' });
  }
  return issue !== null;
}

export async function reloadSettings(
  store: ReloadSettingsHost,
  opts: { logThrow?: boolean; fromFile?: 'global' | 'local'; reply?: ReturnType<typeof api.settings> } = {},
): Promise<void> {
  try {
    const reply = await (opts.reply ?? api.settings());
    const issue = noteSettingsIssues(store, reply);
    if (reply && !reply.error) {
      applySettings(store, reply);
      if (opts.fromFile && !issue) {
        const path = (opts.fromFile === 'global' ? reply.globalPath : reply.localPath) || 'settings.json';
        store.notify.log.info(`Settings loaded from ${path}`, 'settings');
      }
    }
  } catch (e) {
    if (opts.logThrow) store.notify.reportError('Loading settings', e, 'settings');
  } finally {
    store.settingsLoaded = true;
  }
}

/** Sets (or with null removes) a key in a scope; answers whether it was stored. */
export async function setSetting(store: SetSettingHost, scope: 'global' | 'local', key: string, value: unknown): Promise<boolean> {
  try {
    const reply = await api.setSetting(scope, key, value);
    noteSettingsIssues(store, reply);
    applySettings(store, reply);
    return true;
  } catch (e) {
    store.notify.reportError(`Saving the setting ${key}`, e, 'settings');
    return false;
  }
}

/** The theme lives in the global scope only: a local one is removed first. */
export async function setTheme(store: SetSettingHost, value: 'dark' | 'light'): Promise<boolean> {
  if (Object.prototype.hasOwnProperty.call(store.settings.local, 'theme')) {
    await setSetting(store, 'local', 'theme', null);
  }
  return setSetting(store, 'global', 'theme', value);
}

export interface StorageLike {
  getItem(k: string): string | null;
  removeItem(k: string): void;
}

/**
 * Start-up, after the settings have loaded: a theme an older page kept in
 * browser storage moves into the global scope (unless one is there), and a
 * theme in the local scope, which only the global scope may hold, goes.
 */
export async function migrateStoredTheme(store: SetSettingHost, storage: StorageLike | null = safeStorage()): Promise<void> {
  const kept = storage?.getItem(THEME_STORAGE_KEY);
  if (storage && (kept === 'light' || kept === 'dark')) {
    const hadTheme = Object.prototype.hasOwnProperty.call(store.settings.global, 'theme');
    const ok = hadTheme || (await setSetting(store, 'global', 'theme', kept));
    if (ok) storage.removeItem(THEME_STORAGE_KEY);
  }
  if (Object.prototype.hasOwnProperty.call(store.settings.local, 'theme')) {
    await setSetting(store, 'local', 'theme', null);
  }
}

function safeStorage(): StorageLike | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

/**
 * Writes the commented template into the global settings file unless it is
 * there already. Refuses while the last settings reply carried an error or
 * the file's text does not parse, and builds the template from the file's own
 * members, so no key the user (or another part of the system) set is lost.
 * Failures are ignored.
 */
export async function ensureGlobalSettingsDocumented(store: Pick<StoreHost, 'lastSettingsReplyError'>): Promise<void> {
  try {
    const r = await api.readFile('global/settings.json', 'settings');
    const text = typeof r?.content === 'string' ? r.content : null;
    if (text === null) return;
    const decision = decideSettingsTemplate(text, store.lastSettingsReplyError);
    if (!decision.write) return;
    await api.writeFile('global/settings.json', decision.text, 'settings');
  } catch {
    // the template is only documentation
  }
}
