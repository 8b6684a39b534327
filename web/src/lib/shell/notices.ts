// Error events that are the browser's own notices, not failures of the page.

/**
 * Whether an uncaught error event is a browser notice the Log leaves out:
 * the cancellations of the editor's pending work, and the resize observer's
 * notice that it delivered some size changes a frame later ("ResizeObserver
 * loop completed with undelivered notifications.", or "ResizeObserver loop
 * limit exceeded" in older engines), which engines raise as an error event
 * without an error object although nothing failed.
 */
export function isBrowserNotice(message: string | undefined, error: unknown): boolean {
  const name = (error as { name?: unknown } | null | undefined)?.name;
  if (name === 'Canceled' || message === 'Canceled') return true;
  if (error instanceof Error) return false;
  return /^(Uncaught )?(Error: )?ResizeObserver loop (completed with undelivered notifications|limit exceeded)/.test(message ?? '');
}
