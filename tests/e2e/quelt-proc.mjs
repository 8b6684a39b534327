// Starts a real `quelt` for the browser tests: the program QUELT_BIN copied
// into a temporary home (so that its global directory, beside the
// executable, starts empty every run), PG* variables of the caller removed,
// and the URL of its ready line. Without QUELT_BIN, the QUELT_TEST_PG*
// variables of the test cluster or chromium, the test reports itself skipped
// (exit 77).

import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CHROMIUM, WAIT } from './browser.mjs';

const bin = process.env.QUELT_BIN;

/** The test cluster. */
export const pg = {
  host: process.env.QUELT_TEST_PGHOST,
  port: process.env.QUELT_TEST_PGPORT,
  user: process.env.QUELT_TEST_PGUSER,
  db: process.env.QUELT_TEST_PGDATABASE,
};

if (!bin || !existsSync(bin) || !pg.host || !existsSync(CHROMIUM)) {
  console.log('# skipped: needs QUELT_BIN, the QUELT_TEST_PG* variables and chromium');
  process.exit(77);
}

/**
 * Starts the program on a fresh workspace with extra arguments and
 * environment; answers { url, home, workspace, stop }.
 */
export function startQuelt({ name = 'quelt', args = [], env: extra = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), `quelt-e2e-${name}-`));
  const workspace = join(home, 'workspace');
  mkdirSync(workspace);
  mkdirSync(join(home, 'bin'));
  const exe = join(home, 'bin', 'quelt');
  copyFileSync(bin, exe);
  chmodSync(exe, 0o755);
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'), QUELT_KEYRING: 'file' };
  for (const k of Object.keys(env)) if (k.startsWith('PG')) delete env[k];
  Object.assign(env, extra);
  const proc = spawn(exe, ['-no-open', '-port', '0', '-dir', workspace, ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  // Ends the program and then removes its home: until it has exited it may
  // still be writing its state there (removing first races its last write).
  let exited = false;
  const gone = new Promise((resolve) => proc.once('exit', resolve));
  gone.then(() => (exited = true));
  const stop = async () => {
    if (!exited) {
      proc.kill('SIGTERM');
      const late = setTimeout(() => proc.kill('SIGKILL'), WAIT);
      await gone;
      clearTimeout(late);
    }
    rmSync(home, { recursive: true, force: true });
  };
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = '';
    const t = setTimeout(() => reject(new Error(`quelt did not start: ${err}`)), WAIT);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /ready on (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(t);
        resolve({ url: m[1], home, workspace, stop });
      }
    });
    proc.on('exit', (code) => reject(new Error(`quelt exited with ${code}: ${err}`)));
  });
}

/** Replaces the editor's text with sql and runs all of it (Ctrl+Enter); does not wait for the run. */
export async function typeAndRun(page, sql) {
  await page.click('.editor-host .monaco-editor .view-lines');
  await page.keyboard.press('Control+A');
  await page.keyboard.type(sql);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+Enter');
}
