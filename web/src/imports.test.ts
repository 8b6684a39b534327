// The import layers of the web app. A module imports from its own layer and
// the layers below it, never from one above; and no chain of imports leads
// back to where it started, neither between modules nor between the folders
// of src/lib (a sub-folder, such as components/ui, counts as a folder of its
// own).
//
//   layer          folders of src/lib     what they hold
//   0 api          api                    the server's client: requests, streams, wire types, errors
//   1 helpers      assistant connections  what knows nothing of the store: text forms and
//                  editor files format    formats, parsers and splitters, key bindings, the
//                  keyboard monitor       settings registry, the editor's language tooling
//                  settings sql terminal  and Monaco module, the terminal's client
//   2 store        store                  the application's state and the actions that change it
//   3 views        components shell       the components and the logic that drives them from
//                                         the store (pickers, palette entries, tab texts)
//   4 entry        src/main.ts            mounts the shell
//
// testing/ holds fakes and harnesses for tests: only *.test.ts files import
// it, and it imports from the helpers and below. A test sits in its folder's
// layer and may also import testing/.

import { describe, expect, it } from 'vitest';

const LAYERS: Record<string, number> = {
  api: 0,
  assistant: 1,
  connections: 1,
  editor: 1,
  files: 1,
  format: 1,
  keyboard: 1,
  monitor: 1,
  settings: 1,
  sql: 1,
  terminal: 1,
  store: 2,
  components: 3,
  shell: 3,
};
const LAYER_NAMES = ['api', 'helpers', 'store', 'views', 'entry'];
const ENTRY = 4;
const TESTING = 'testing';
const TESTING_MAX_LAYER = 1;

type Sources = Record<string, string>;

/** The specifiers a module imports: static, re-exported, side-effect and dynamic imports. */
function importSpecifiers(file: string, text: string): string[] {
  const code = file.endsWith('.svelte')
    ? [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n')
    : text;
  const out: string[] = [];
  const statement = /^[ \t]*(?:import|export)\b[^;'"`]*?\bfrom\s*['"]([^'"]+)['"]/gm;
  const bare = /^[ \t]*import\s*['"]([^'"]+)['"]/gm;
  const dynamic = /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;
  for (const re of [statement, bare, dynamic]) for (const m of code.matchAll(re)) out.push(m[1]);
  return out;
}

function resolve(sources: Sources, from: string, spec: string): string | null {
  const parts = from.split('/').slice(0, -1);
  for (const p of spec.split('/')) {
    if (p === '..') parts.pop();
    else if (p !== '.') parts.push(p);
  }
  const base = parts.join('/');
  for (const c of [base, `${base}.ts`, `${base}/index.ts`]) if (c in sources) return c;
  return null;
}

/** The module's folder under src/lib (its first one), 'main' for src/main.ts. */
function unitOf(file: string): string {
  const m = /^\/src\/lib\/([^/]+)\//.exec(file);
  if (m) return m[1];
  return file === '/src/main.ts' ? 'main' : file;
}

/** The module's folder under src/lib with its sub-folders (components/ui), 'main' for src/main.ts. */
function folderOf(file: string): string {
  const m = /^\/src\/lib\/(.+)\/[^/]+$/.exec(file);
  return m ? m[1] : unitOf(file);
}

const isTest = (file: string) => file.endsWith('.test.ts');
const isSource = (file: string) => file.endsWith('.ts') || file.endsWith('.svelte');

interface Report {
  edges: [string, string][];
  problems: string[];
}

/** The import graph of the given sources (keyed by their /src/... path) and every rule it breaks. */
function checkImports(sources: Sources): Report {
  const problems: string[] = [];
  const edges: [string, string][] = [];
  for (const [file, text] of Object.entries(sources)) {
    if (!isSource(file)) continue;
    for (const spec of importSpecifiers(file, text)) {
      if (!spec.startsWith('.')) continue;
      const to = resolve(sources, file, spec);
      if (to === null) problems.push(`${file}: '${spec}' names no file`);
      // A component that draws itself (a node of a tree) imports itself.
      else if (isSource(to) && to !== file) edges.push([file, to]);
    }
  }

  const layerOf = (file: string): number | null => {
    const unit = unitOf(file);
    if (unit === 'main') return ENTRY;
    return unit in LAYERS ? LAYERS[unit] : null;
  };
  const layerName = (n: number) => LAYER_NAMES[n];

  for (const file of Object.keys(sources))
    if (isSource(file) && unitOf(file) !== TESTING && layerOf(file) === null)
      problems.push(`${file}: its folder has no layer`);

  for (const [from, to] of edges) {
    if (isTest(to)) {
      problems.push(`${from} imports the test ${to}`);
      continue;
    }
    const fromTesting = unitOf(from) === TESTING;
    if (unitOf(to) === TESTING) {
      if (!isTest(from) && !fromTesting) problems.push(`${from} imports ${to}, which only tests may use`);
      continue;
    }
    const a = fromTesting ? TESTING_MAX_LAYER : layerOf(from);
    const b = layerOf(to);
    if (a === null || b === null) continue;
    if (b > a) problems.push(`${from} (${layerName(a)}) imports ${to} (${layerName(b)})`);
  }

  for (const { path, members } of cycles(edges)) {
    const all = path.length - 1 < members.length ? ` (${members.length} modules in all: ${members.join(', ')})` : '';
    problems.push(`modules in a cycle: ${path.join(' -> ')}${all}`);
  }
  const folderEdges = new Map<string, [string, string]>();
  for (const [from, to] of edges) {
    if (isTest(from)) continue;
    const a = folderOf(from);
    const b = folderOf(to);
    if (a !== b) folderEdges.set(`${a} ${b}`, [a, b]);
  }
  for (const { path: cycle } of cycles([...folderEdges.values()])) {
    const through = cycle.slice(0, -1).map((u, i) => {
      const next = cycle[i + 1];
      const e = edges.find(([f, t]) => !isTest(f) && folderOf(f) === u && folderOf(t) === next)!;
      return `${e[0]} -> ${e[1]}`;
    });
    problems.push(`folders in a cycle: ${cycle.join(' -> ')} (${through.join(', ')})`);
  }
  return { edges, problems };
}

/**
 * Each set of nodes that reach one another, with a shortest closed path from
 * its first node back to it.
 */
function cycles(edges: [string, string][]): { path: string[]; members: string[] }[] {
  const next = new Map<string, string[]>();
  for (const [a, b] of edges) {
    if (!next.has(a)) next.set(a, []);
    if (!next.has(b)) next.set(b, []);
    next.get(a)!.push(b);
  }
  // Tarjan's strongly connected components.
  let counter = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const sets: string[][] = [];
  const visit = (v: string) => {
    index.set(v, counter);
    low.set(v, counter);
    counter++;
    stack.push(v);
    onStack.add(v);
    for (const w of next.get(v)!) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const set: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        set.push(w);
      } while (w !== v);
      if (set.length > 1) sets.push(set.sort());
    }
  };
  for (const v of [...next.keys()].sort()) if (!index.has(v)) visit(v);

  // A shortest way from the set's first node back to it, inside the set.
  return sets.map((set) => {
    const members = new Set(set);
    const start = set[0];
    const prev = new Map<string, string>();
    const queue = [start];
    let end: string | null = null;
    while (queue.length && end === null) {
      const v = queue.shift()!;
      for (const w of next.get(v)!) {
        if (!members.has(w)) continue;
        if (w === start) {
          end = v;
          break;
        }
        if (!prev.has(w)) {
          prev.set(w, v);
          queue.push(w);
        }
      }
    }
    const path = [start];
    for (let v = end!; v !== start; v = prev.get(v)!) path.splice(1, 0, v);
    path.push(start);
    return { path, members: set };
  });
}

const sources: Sources = import.meta.glob<string>(['/src/**/*.ts', '/src/**/*.svelte', '/src/**/*.css'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

describe('import layers', () => {
  it('holds in the app: no import up a layer, no cycle', () => {
    const { edges, problems } = checkImports(sources);
    expect(edges.length).toBeGreaterThan(300);
    expect(problems).toEqual([]);
    const folders = new Set(Object.keys(sources).map(unitOf));
    expect(Object.keys(LAYERS).filter((f) => !folders.has(f))).toEqual([]);
  });

  it('reads every kind of import and nothing in comments or markup', () => {
    const svelte = [
      '<script lang="ts">',
      "  import Icon from '../Icon.svelte';",
      "  import {\n    a,\n    type B,\n  } from './multi';",
      '  // import x from "./commented";',
      "  const m = import('./lazy');",
      '</script>',
      '<p>import y from "./markup"</p>',
    ].join('\n');
    expect(importSpecifiers('/src/lib/components/X.svelte', svelte)).toEqual(['../Icon.svelte', './multi', './lazy']);
    const ts = [
      "import type { T } from '../api/types';",
      "export { f } from './f';",
      "export * from './all';",
      "import './side.css';",
      '/** import z from "./doc" */',
    ].join('\n');
    expect(importSpecifiers('/src/lib/store/x.ts', ts)).toEqual(['../api/types', './f', './all', './side.css']);
  });

  const cases: { name: string; files: Sources; problem: RegExp | null }[] = [
    {
      name: 'an import down a layer',
      files: { '/src/lib/store/a.ts': "import { f } from '../sql/b';", '/src/lib/sql/b.ts': '' },
      problem: null,
    },
    {
      name: 'an import up a layer',
      files: { '/src/lib/sql/b.ts': "import type { S } from '../store/a';", '/src/lib/store/a.ts': '' },
      problem: /^\/src\/lib\/sql\/b\.ts \(helpers\) imports \/src\/lib\/store\/a\.ts \(store\)$/,
    },
    {
      name: 'a cycle of modules in one folder',
      files: {
        '/src/lib/store/a.svelte.ts': "import { b } from './b';",
        '/src/lib/store/b.ts': "import type { A } from './a.svelte';",
      },
      problem: /^modules in a cycle: \/src\/lib\/store\/a\.svelte\.ts -> \/src\/lib\/store\/b\.ts -> \/src\/lib\/store\/a\.svelte\.ts$/,
    },
    {
      name: 'a cycle of folders in one layer',
      files: {
        '/src/lib/sql/a.ts': "import { c } from '../files/c';",
        '/src/lib/files/c.ts': "import { b } from '../sql/b';",
        '/src/lib/sql/b.ts': '',
      },
      problem: /^folders in a cycle: files -> sql -> files/,
    },
    {
      name: 'a cycle of sub-folders in one folder',
      files: {
        '/src/lib/components/Shell.svelte': "<script>import Row from './files/Row.svelte';</script>",
        '/src/lib/components/files/Row.svelte': '<script>import Icon from "../Icon.svelte";</script>',
        '/src/lib/components/Icon.svelte': '',
      },
      problem: /^folders in a cycle: components -> components\/files -> components /,
    },
    {
      name: 'testing used by production code',
      files: { '/src/lib/store/a.ts': "import { fake } from '../testing/fake';", '/src/lib/testing/fake.ts': '' },
      problem: /only tests may use/,
    },
    {
      name: 'testing used by a test, which imports up to its own layer',
      files: {
        '/src/lib/store/a.test.ts': "import { fake } from '../testing/fake';\nimport { s } from './a';",
        '/src/lib/store/a.ts': '',
        '/src/lib/testing/fake.ts': "import { r } from '../api/r';",
        '/src/lib/api/r.ts': '',
      },
      problem: null,
    },
    {
      name: 'a folder the table does not know',
      files: { '/src/lib/misc/a.ts': '' },
      problem: /^\/src\/lib\/misc\/a\.ts: its folder has no layer$/,
    },
    {
      name: 'an import of a file that does not exist',
      files: { '/src/lib/store/a.ts': "import { b } from './gone';" },
      problem: /names no file/,
    },
  ];
  it.each(cases)('$name', ({ files, problem }) => {
    const { problems } = checkImports(files);
    if (problem === null) expect(problems).toEqual([]);
    else {
      expect(problems).toHaveLength(1);
      expect(problems[0]).toMatch(problem);
    }
  });
});
