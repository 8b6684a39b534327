// Which language an editor tab gets (kept outside the editor module so the
// page can decide before Monaco loads): JSON or dotenv by the file's name, else
// PostgreSQL for the major version of the tab's server.

export type FileLanguage = 'json' | 'dotenv' | undefined;

/** "json" for *.json, "dotenv" for .env and .env.*, else none (SQL). */
export function fileLanguage(path: string | null | undefined): FileLanguage {
  if (!path) return undefined;
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  if (name.toLowerCase().endsWith('.json')) return 'json';
  if (name === '.env' || name.startsWith('.env.')) return 'dotenv';
  return undefined;
}

/** The first number after "PostgreSQL " in a server's version text, or none. */
export function serverMajorFromVersion(version: string | null | undefined): number | undefined {
  const m = /PostgreSQL (\d+)/.exec(version ?? '');
  return m ? Number(m[1]) : undefined;
}
