import { describe, expect, it } from 'vitest';
import type { FileListing, SchemaDeps } from '../../store/fileops.svelte';
import { TreeListing } from './listing.svelte';

// A store whose listing answers when told to, and whose dependency answer is
// read only once the listing lets it (as the API client does with readAfter).
function fakeStore() {
  const lists: ((l: FileListing | Error) => void)[] = [];
  const reads: { released: boolean }[] = [];
  const files = {
    list: () => new Promise<FileListing>((resolve, reject) => lists.push((l) => (l instanceof Error ? reject(l) : resolve(l)))),
    deps: (_conn: string, readAfter?: Promise<unknown>): Promise<SchemaDeps | null> => {
      const read = { released: false };
      reads.push(read);
      return (readAfter ?? Promise.resolve()).then(() => {
        read.released = true;
        return { deps: { 'public/views/v.sql': ['public/tables/t.sql'] }, usedBy: {} };
      });
    },
  };
  return { store: { files } as never, lists, reads };
}

const listing = (paths: string[]): FileListing => ({ files: paths.map((path) => ({ path, dir: false, size: 1 })), truncated: false });
const q = { root: 'schema' as const, glob: '**/*.sql', conn: 'c1', empty: false };
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 30));
};

describe('TreeListing of a schema root', () => {
  it('reads the dependencies once the listing is applied', async () => {
    const { store, lists, reads } = fakeStore();
    const l = new TreeListing(store);
    const done = l.load(q);
    await settle();
    expect(reads.map((r) => r.released)).toEqual([false]);
    lists[0](listing(['public/views/v.sql', 'public/tables/t.sql']));
    await done;
    expect(l.entries.map((e) => e.path)).toEqual(['public/views/v.sql', 'public/tables/t.sql']);
    expect(l.deps.deps).toEqual({ 'public/views/v.sql': ['public/tables/t.sql'] });
  });

  it.each([
    ['failed', false, new Error('gone')],
    ['was overtaken by a newer one', true, listing(['old.sql'])],
    ['failed and was overtaken', true, new Error('gone')],
  ])('lets the dependencies be read at once when the listing %s', async (_, overtaken, answer) => {
    const { store, lists, reads } = fakeStore();
    const l = new TreeListing(store);
    const first = l.load(q);
    const second = overtaken ? l.load(q) : null;
    lists[0](answer);
    await first;
    expect(reads[0].released).toBe(true);
    if (!second) {
      expect(l.loadError).toBe('gone');
      return;
    }
    lists[1](listing(['new.sql']));
    await second;
    expect(l.entries.map((e) => e.path)).toEqual(['new.sql']);
    expect(reads.map((r) => r.released)).toEqual([true, true]);
  });
});
