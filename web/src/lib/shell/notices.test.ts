import { describe, expect, it } from 'vitest';
import { isBrowserNotice } from './notices';

describe('isBrowserNotice', () => {
  it('leaves the resize observer notice and cancellations out, and keeps real failures', () => {
    const cancel = Object.assign(new Error('Canceled'), { name: 'Canceled' });
    const cases: [string | undefined, unknown, boolean][] = [
      ['ResizeObserver loop completed with undelivered notifications.', null, true],
      ['ResizeObserver loop completed with undelivered notifications.', undefined, true],
      ['ResizeObserver loop limit exceeded', null, true],
      ['Uncaught ResizeObserver loop limit exceeded', null, true],
      ['Canceled', undefined, true],
      ['x', cancel, true],
      // A thrown error that merely mentions the observer is a real failure.
      ['ResizeObserver loop completed with undelivered notifications.', new Error('boom'), false],
      ['TypeError: a is undefined', new TypeError('a is undefined'), false],
      ['Script error.', null, false],
      [undefined, null, false],
    ];
    for (const [message, error, want] of cases) expect(isBrowserNotice(message, error), String(message)).toBe(want);
  });
});
