// The window's own menus: the settings menu under the gear (account,
// settings, theme, updates, shortcuts, about) and the page's context menu.

import type { AppStore } from '../../store/app.svelte';
import type { MenuItem } from '../ui/Menu.svelte';

export interface ShellMenuActions {
  openSettings: () => void;
  openPalette: () => void;
  newScript: () => void;
  checkUpdates: () => void;
  openShortcuts: () => void;
  openAbout: () => void;
}

export function settingsMenuItems(store: Pick<AppStore, 'cloud' | 'openAccount' | 'settings' | 'version'>, a: ShellMenuActions): MenuItem[] {
  return [
    { label: store.cloud.signedIn ? `Account (${store.cloud.email})` : 'Log in…', run: () => store.openAccount() },
    { label: 'Settings', run: a.openSettings },
    { separator: true },
    { label: 'Dark theme', checked: store.settings.theme === 'dark', run: () => store.settings.setTheme('dark') },
    { label: 'Light theme', checked: store.settings.theme === 'light', run: () => store.settings.setTheme('light') },
    { separator: true },
    { label: 'Check for updates…', run: a.checkUpdates },
    { separator: true },
    { label: 'Keyboard Shortcuts', run: a.openShortcuts },
    { separator: true },
    { label: `About Quelt (${store.version || 'dev'})`, run: a.openAbout },
  ];
}

export function pageMenuItems(store: Pick<AppStore, 'layout' | 'version'>, a: ShellMenuActions): MenuItem[] {
  return [
    { label: 'Command Palette…', run: a.openPalette },
    { label: 'New Script', run: a.newScript },
    { separator: true },
    { label: 'Settings', run: a.openSettings },
    { label: 'Toggle Bottom Panel', run: () => store.layout.togglePanel() },
    { separator: true },
    { label: 'Keyboard Shortcuts', run: a.openShortcuts },
    { label: `About Quelt (${store.version || 'dev'})`, run: a.openAbout },
  ];
}
