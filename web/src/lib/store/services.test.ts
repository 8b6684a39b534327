import { afterEach, describe, expect, it } from 'vitest';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';

afterEach(() => setFetch((i, init) => globalThis.fetch(i, init)));

function setup() {
  const fake = new FakeServer();
  fake.on('GET', '/api/connections', () => json([]));
  setFetch(fake.fetch);
  return { fake, store: new AppStore() };
}

describe('assistant and account state', () => {
  it('keeps the previous status when a status load fails', async () => {
    const { fake, store } = setup();
    fake.on('GET', '/api/ai/status', () => json({ configured: true, model: 'claude-sonnet-5', models: ['a', 'b'] }));
    await store.loadAIStatus();
    expect([store.aiConfigured, store.aiModel, store.aiModels]).toEqual([true, 'claude-sonnet-5', ['a', 'b']]);
    fake.on('GET', '/api/ai/status', () => json({ error: 'store unreadable' }, 500));
    await store.loadAIStatus();
    expect(store.aiConfigured).toBe(true);
  });

  it('stores what sign-in answers and keeps the password nowhere', async () => {
    const { fake, store } = setup();
    fake.on('POST', '/api/cloud/login', () => json({ signedIn: true, email: 'ada@example.com', team: 'Acme' }));
    await store.cloudLogin('ada@example.com', 'hunter2-secret');
    expect(store.cloud).toEqual({ signedIn: true, email: 'ada@example.com', team: 'Acme' });
    expect(JSON.stringify(store.notify.log.entries) + store.notify.log.unsentText()).not.toContain('hunter2-secret');
    fake.on('POST', '/api/cloud/login', () => json({ error: 'invalid email or password' }, 401));
    await expect(store.cloudLogin('ada@example.com', 'x')).rejects.toThrow('invalid email or password');
    expect(store.cloud.signedIn).toBe(true);
    fake.on('POST', '/api/cloud/logout', () => json({ signedIn: false, email: '' }));
    await store.cloudLogout();
    expect(store.cloud).toEqual({ signedIn: false, email: '' });
  });

  it('opens the assistant settings without a key, else toggles the generate bar', () => {
    const { store } = setup();
    store.askAI();
    expect([store.dialogs.open, store.generateOpen]).toEqual(['ai', false]);
    store.dialogs.open = null;
    store.aiConfigured = true;
    store.askAI();
    expect([store.dialogs.open, store.generateOpen]).toEqual([null, true]);
    store.askAI();
    expect(store.generateOpen).toBe(false);
  });

  it('opens one Account tab', () => {
    const { store } = setup();
    store.openAccount();
    store.tabs.newTab('', 'query', null);
    store.openAccount();
    expect(store.tabs.list.filter((t) => t.kind === 'account')).toHaveLength(1);
    expect(store.tabs.active?.kind).toBe('account');
  });

  it('asks the terminal to change directory only where terminals exist, each time anew', () => {
    const { store } = setup();
    store.layout.openInIntegratedTerminal('/a');
    expect([store.layout.termCd, store.layout.panelOpen]).toEqual([null, false]);
    store.termSupported = true;
    store.layout.openInIntegratedTerminal('/a');
    store.layout.openInIntegratedTerminal('/a');
    expect(store.layout.termCd).toEqual({ dir: '/a', seq: 2 });
    expect([store.layout.panelOpen, store.layout.panelTab]).toEqual([true, 'terminal']);
  });
});
