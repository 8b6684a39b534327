import { afterEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { deleteRow, NO_ROW_CHANGED, saveCell } from './edits';
import { StatementResult } from './results.svelte';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

function setup(rowsAffected: number, confirmWrites = false) {
  const fake = new FakeServer()
    .on('POST', '/api/sessions', () => json({ sessionId: 's1', serverVersion: 'PostgreSQL 15', backendPid: 1 }))
    .on('GET', '/api/connections', () => json([]))
    .on('GET', /\/schema$/, () => json([]))
    .on('POST', '/api/sessions/s1/mutate', (req) =>
      // A connection marked as production: the server wants every edit confirmed.
      confirmWrites && !(req.body as { confirmed?: string }).confirmed
        ? json({ error: 'confirm', code: 'confirm_write', verdict: 'write', statements: [] }, 409)
        : json({ rowsAffected }),
    );
  setFetch(fake.fetch);
  const store = new AppStore();
  store.connections.list = [{ id: 'c1', name: 'shop', identity: 'i', host: 'h', port: 1, database: 'd', user: 'u', hasPassword: false, connected: false, paramsHash: 'p' }];
  store.tabs.newTab('select * from t', 'q', 'c1');
  const st = new StatementResult(1, 'r1', [
    { name: 'id', type: 'int4', editable: true },
    { name: 'name', type: 'text', editable: true },
  ]);
  st.schema = 'public';
  st.table = 't';
  st.pk = ['id'];
  st.setRow(0, ['1', 'old']);
  st.rowCount = 1;
  st.complete = true;
  return { fake, store, st, ctx: { store, stmt: st, guarded: false, connName: 'shop' } };
}

describe('grid edits', () => {
  it('sends the update by primary key and patches the row', async () => {
    const { fake, store, st, ctx } = setup(1);
    expect(await saveCell(ctx, 0, 1, 'new')).toBe('saved');
    expect(fake.calls('POST', '/api/sessions/s1/mutate')[0].body).toEqual({
      schema: 'public', table: 't', type: 'update',
      set: [{ column: 'name', value: 'new' }], where: [{ column: 'id', value: '1' }], resultId: 'r1', row: 0,
    });
    expect(st.row(0)).toEqual(['1', 'new']);
    expect(store.notify.toast?.message).toBe('Row updated');
  });

  it('sends nothing for an unchanged value', async () => {
    const { fake, ctx } = setup(1);
    expect(await saveCell(ctx, 0, 1, 'old')).toBe('unchanged');
    expect(fake.calls('POST', /mutate$/)).toHaveLength(0);
  });

  it('reports a 0-row update as a failure and leaves the grid as it was', async () => {
    const { store, st, ctx } = setup(0);
    expect(await saveCell(ctx, 0, 1, 'new')).toBe('failed');
    expect(st.row(0)).toEqual(['1', 'old']);
    expect(store.notify.toast).toBeNull();
    const last = store.notify.log.entries[store.notify.log.entries.length - 1];
    expect(last).toMatchObject({ level: 'error', message: NO_ROW_CHANGED, action: 'Updating a row in t', source: 'grid' });
  });

  it('reports a 0-row delete as a failure and keeps the row', async () => {
    const { store, st, ctx } = setup(0);
    const p = deleteRow(ctx, 0);
    await new Promise((r) => setTimeout(r, 0));
    store.dialogs.resolveConfirm(true);
    expect(await p).toBe('failed');
    expect(st.rowCount).toBe(1);
    expect(st.row(0)).toEqual(['1', 'old']);
  });

  it('drops the cached blocks and counts one row less after a delete', async () => {
    const { store, st, ctx } = setup(1);
    const p = deleteRow(ctx, 0);
    await new Promise((r) => setTimeout(r, 0));
    expect(store.dialogs.confirmState?.message).toBe('Delete this row from t on "shop".');
    store.dialogs.resolveConfirm(true);
    expect(await p).toBe('deleted');
    expect(st.rowCount).toBe(0);
    expect(st.blocks.size).toBe(0);
  });

  describe('on a connection whose server wants writes confirmed', () => {
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const confirmedOf = (fake: FakeServer) =>
      fake.calls('POST', '/api/sessions/s1/mutate').map((c) => (c.body as { confirmed?: string }).confirmed);

    it.each([
      [true, 'saved', ['1', 'new'], [undefined, 'write']],
      [false, 'refused', ['1', 'old'], [undefined]],
    ])('asks after the server answers 409 (agreed: %s) and sends the edit again confirmed', async (agree, outcome, row, sent) => {
      const { fake, store, st, ctx } = setup(1, true);
      const p = saveCell({ ...ctx, guarded: true }, 0, 1, 'new');
      await settle();
      await settle();
      expect(store.dialogs.confirmState?.title).toBe('Save edit to shop');
      expect(store.dialogs.confirmState?.message).toBe('Update "name" in t on "shop", a connection you marked as production.');
      store.dialogs.resolveConfirm(agree);
      expect(await p).toBe(outcome);
      expect(confirmedOf(fake)).toEqual(sent);
      expect(st.row(0)).toEqual(row);
    });

    it('asks once for a delete: its own question answers the server', async () => {
      const { fake, store, st, ctx } = setup(1, true);
      const p = deleteRow({ ...ctx, guarded: true }, 0);
      await settle();
      expect(store.dialogs.confirmState?.message).toBe('Delete this row from t on "shop", a connection you marked as production.');
      store.dialogs.resolveConfirm(true);
      expect(await p).toBe('deleted');
      expect(store.dialogs.confirmState).toBeNull();
      expect(confirmedOf(fake)).toEqual([undefined, 'write']);
      expect(st.rowCount).toBe(0);
    });
  });
});
