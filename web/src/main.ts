import { mount } from 'svelte';
// The monospace face of --font-mono that ships with the app, so every engine
// draws the same glyphs (a desktop seldom has any family of that stack).
import 'typeface-droid-sans-mono/index.css';
import './app.css';
import AppShell from './lib/components/AppShell.svelte';
import { offerStore } from './lib/shell/bridge';
import { AppStore } from './lib/store/app.svelte';

// Fetch the face at once rather than when the first monospace text lays
// out, so the editor and the grid measure with it from the start.
void document.fonts?.load('13px "Droid Sans Mono"').catch(() => undefined);

// The composition root: the store builds its services, and the shell hands
// each view those it uses.
const store = new AppStore();
// Visible for the desktop shell's scripts, the browser tests and the console.
offerStore(store);
mount(AppShell, { target: document.getElementById('app')!, props: { store } });
