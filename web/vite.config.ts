import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { fileURLToPath } from 'node:url';

// Four kinds of output chunk: the application itself, Monaco together with our
// editor module (they must load as one unit), xterm with its fit addon, and the
// editor worker. Monaco and xterm are only reached through dynamic import(), so
// the first paint never waits for them.
const chunkGroups = [
  { name: 'monaco', test: /\/node_modules\/monaco-editor\/|\/src\/lib\/editor\/(?:module|language)\// },
  { name: 'xterm', test: /\/node_modules\/@xterm\// },
];

export default defineConfig(() => ({
  plugins: [svelte()],
  base: '/',
  // Vitest resolves Svelte's server build unless told to take the browser one.
  resolve: {
    ...(process.env.VITEST ? { conditions: ['browser'] } : {}),
    // Monaco's package exports map every deep path to a .js file, so its
    // style sheets are reached through their folder instead.
    alias: { 'monaco-esm': fileURLToPath(new URL('./node_modules/monaco-editor/esm/vs', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsDir: 'assets',
    chunkSizeWarningLimit: 8000,
    rolldownOptions: {
      output: {
        // Only the matched modules themselves: pulling in their dependencies
        // would move helpers the app shares (the preload helper) into Monaco's
        // chunk and make the first page load it.
        codeSplitting: { includeDependenciesRecursively: false, groups: chunkGroups },
      },
    },
  },
  worker: {
    format: 'es',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // A small CI machine running other tests beside these can be slow to
    // load a module or run a test; the default 5 s is a speed check.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Each worker starts its own jsdom; vitest gives a worker 60 s to start,
    // which a loaded machine starting one per core does not always meet.
    maxWorkers: '50%',
  },
}));
