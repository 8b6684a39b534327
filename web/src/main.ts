import { mount } from 'svelte';
// The monospace face of --font-mono that ships with the app, so every engine
// draws the same glyphs (a desktop seldom has any family of that stack).
import 'typeface-droid-sans-mono/index.css';
import './app.css';
import AppShell from './lib/components/AppShell.svelte';

// Fetch the face at once rather than when the first monospace text lays
// out, so the editor and the grid measure with it from the start.
void document.fonts?.load('13px "Droid Sans Mono"').catch(() => undefined);

mount(AppShell, { target: document.getElementById('app')! });
