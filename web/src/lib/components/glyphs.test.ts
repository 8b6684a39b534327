import { describe, expect, it } from 'vitest';
import { ICONS } from './ui/Icon.svelte';

// The app's texts may use, beyond ASCII, only characters that every font a
// Linux desktop falls back to carries: punctuation, the multiplication sign,
// "about" and the arrow keys' names. Everything drawn as a mark (run, stop,
// chevrons, stars, warnings, the assistant's sparkle...) is one of the app's
// own SVG icons. The Mac modifier signs appear only on macOS, whose system
// fonts always have them.
const TEXT_CHARS = new Set([...'…·×—–’‘“”≈←↑→↓›', ...'⌘⌥⇧⌃']);

// Every source of the app, as text (its tests aside).
const sources = Object.entries(
  import.meta.glob<string>(['/src/**/*.svelte', '/src/**/*.ts', '/src/**/*.css', '!/src/**/*.test.ts'], {
    query: '?raw',
    import: 'default',
    eager: true,
  }),
);

describe('characters in the app', () => {
  it('uses no symbol or emoji character that depends on the fonts a system has', () => {
    const found: string[] = [];
    expect(sources.length).toBeGreaterThan(50);
    for (const [file, text] of sources) {
      text
        .split('\n')
        .forEach((line, i) => {
          for (const ch of line) {
            if (ch.charCodeAt(0) < 0x80 || TEXT_CHARS.has(ch)) continue;
            // Latin letters with accents are text too.
            if (/\p{L}/u.test(ch) && ch.codePointAt(0)! < 0x2000) continue;
            found.push(`${file}:${i + 1}: ${ch} (U+${ch.codePointAt(0)!.toString(16).toUpperCase()})`);
          }
        });
    }
    expect(found).toEqual([]);
  });

  it('has a drawing for every icon name', () => {
    for (const [name, d] of Object.entries(ICONS)) expect(d, name).toMatch(/^M[\d.\s,a-zA-Z-]+$/);
  });
});
