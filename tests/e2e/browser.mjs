// Starts Debian's chromium through playwright-core (installed with the web
// app's packages); never a downloaded browser.

import { createRequire } from 'node:module';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = fileURLToPath(new URL('../../web/', import.meta.url));
const require = createRequire(join(webDir, 'package.json'));
const { chromium } = require('playwright-core');

export const CHROMIUM = process.env.QUELT_CHROMIUM || '/usr/bin/chromium';

// How long a test waits for something that must happen. Generous on purpose:
// a small machine running other tests beside the browser is slow, and a wait
// that is met returns at once. Speed is measured under bench/, not here.
export const WAIT = 60_000;

/** Ends the test file as skipped (exit 77, which ctest reads so) when there is no chromium. */
export function requireChromium() {
  if (existsSync(CHROMIUM)) return;
  console.log(`# skipped: no chromium at ${CHROMIUM}`);
  process.exit(77);
}

/** The folder QUELT_SCREENSHOTS names (created), or undefined when screenshots are off. */
export function screenshotsDir() {
  const dir = process.env.QUELT_SCREENSHOTS;
  if (dir) mkdirSync(dir, { recursive: true });
  return dir;
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'quelt-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1360, height: 820 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
  context.setDefaultTimeout(WAIT);
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

/** Collects page errors and failed console messages so a test can assert none happened. */
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // A failed load names its resource, so a test can tell an expected miss from a fault.
    const where = /^Failed to load resource/.test(m.text()) && m.location()?.url;
    errors.push(`console: ${m.text()}${where ? ` ${where}` : ''}`);
  });
  return errors;
}

/** Polls fn until it returns something truthy; throws naming what never came. */
export async function until(fn, what, ms = WAIT) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
