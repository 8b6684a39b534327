// The connection editor's form: its values from a connection or a seed, the
// three modes, dirty and valid, and what Test and Save send. Stored secrets
// never reach the page; the server lends them to a test or a save of the same
// connection. A test of a changed target must not borrow them: the stored
// password would go to whatever server the form now names.

import type { ConnectionView } from '../api/types';
import { displayName } from './text';

export type EditorMode = 'full' | 'readonly' | 'meta';

export type SecretField = 'password' | 'sshPassword' | 'sshKeyPassphrase';
export const SECRET_FIELDS: SecretField[] = ['password', 'sshPassword', 'sshKeyPassphrase'];

/**
 * A connection's fields, secrets apart: what the form edits, with a new
 * connection's values, in the order a request carries them.
 */
const FIELDS = {
  id: '',
  name: '',
  description: '',
  host: 'localhost',
  port: 5432,
  database: '',
  user: 'postgres',
  sslMode: 'prefer',
  color: '',
  sslRootCert: '',
  sslCert: '',
  sslKey: '',
  sshEnabled: false,
  sshHost: '',
  sshPort: 22,
  sshUser: '',
  sshKeyFile: '',
  readOnly: false,
  confirmWrites: false,
};
type Field = keyof typeof FIELDS;
const FIELD_NAMES = Object.keys(FIELDS) as Field[];
/** Sent as typed; every other text is trimmed. */
const AS_TYPED: ReadonlySet<Field> = new Set<Field>(['id', 'description', 'color']);
/** Sent only while SSH is on (empty or 0 otherwise). */
const SSH_ONLY: ReadonlySet<Field> = new Set<Field>(['sshHost', 'sshPort', 'sshUser', 'sshKeyFile']);

export type ConnForm = typeof FIELDS &
  Record<SecretField, string> & {
    /** The user asked to remove the stored secret (the field is empty then). */
    clearPassword: boolean;
    clearSshPassword: boolean;
    clearSshKeyPassphrase: boolean;
  };
const CLEAR_FLAG: Record<SecretField, 'clearPassword' | 'clearSshPassword' | 'clearSshKeyPassphrase'> = {
  password: 'clearPassword',
  sshPassword: 'clearSshPassword',
  sshKeyPassphrase: 'clearSshKeyPassphrase',
};
const HAS_FLAG: Record<SecretField, 'hasPassword' | 'hasSshPassword' | 'hasSshKeyPassphrase'> = {
  password: 'hasPassword',
  sshPassword: 'hasSshPassword',
  sshKeyPassphrase: 'hasSshKeyPassphrase',
};
export const SECRET_LABELS: Record<SecretField, string> = {
  password: 'Password',
  sshPassword: 'SSH password',
  sshKeyPassphrase: 'Key passphrase',
};

export const SWATCHES = [
  '',
  '#7aa2f7',
  '#2ac3de',
  '#4db6ac',
  '#6fbf8f',
  '#a3be8c',
  '#d9a35c',
  '#e5895a',
  '#e0687a',
  '#d16ba5',
  '#bb9af7',
  '#9d7cd8',
  '#8b98b3',
];
export const SSL_MODES = ['prefer', 'disable', 'require', 'verify-ca', 'verify-full'];

export function editorMode(c: Partial<ConnectionView> | undefined): EditorMode {
  if (!c || !c.origin) return 'full';
  if (c.origin === 'shared') return 'readonly';
  return 'meta';
}

export function newConnectionForm(): ConnForm {
  return {
    ...FIELDS,
    password: '',
    sshPassword: '',
    sshKeyPassphrase: '',
    clearPassword: false,
    clearSshPassword: false,
    clearSshKeyPassphrase: false,
  };
}

/** The form of a connection (or a seed); secrets always start empty. */
export function formFromConnection(c: Partial<ConnectionView>): ConnForm {
  const f: Record<string, unknown> = newConnectionForm();
  for (const k of FIELD_NAMES) {
    const v = c[k];
    const d = FIELDS[k];
    if (typeof d === 'boolean') f[k] = !!v;
    else if (typeof d === 'number') f[k] = typeof v === 'number' && v > 0 ? v : d;
    else f[k] = v ?? d;
  }
  f.name = c.name !== undefined ? displayName({ name: c.name, host: c.host ?? '', port: c.port ?? 0, database: c.database ?? '', user: c.user ?? '', origin: c.origin }) : '';
  f.sslMode = c.sslMode || 'prefer';
  return f as ConnForm;
}

export function isDirty(form: ConnForm, saved: ConnForm): boolean {
  return (Object.keys(form) as (keyof ConnForm)[]).some((k) => form[k] !== saved[k]);
}

const blank = (s: string) => s.trim() === '';

export function isValid(form: ConnForm, mode: EditorMode): boolean {
  if (mode === 'meta') return !blank(form.name);
  return !blank(form.name) && !blank(form.host) && !blank(form.database) && !blank(form.user);
}

export function saveTitle(form: ConnForm, saved: ConnForm, mode: EditorMode): string {
  if (!isDirty(form, saved)) return 'No changes to save';
  if (mode === 'meta') return blank(form.name) ? 'A name is required' : 'Save the name and description';
  if (!isValid(form, mode)) return blank(form.name) ? 'A name is required' : 'Name, host, database and user are required';
  return 'Save the connection';
}

/**
 * Whether the form still names the server and account of the stored
 * connection: host, port, user and database, and with SSH on the SSH host,
 * port and user. The same comparison the server makes before it lends a
 * stored secret to a test.
 */
export function sameTarget(form: ConnForm, stored: ConnForm): boolean {
  const port = (p: number) => (p ? p : 5432);
  const sshPort = (p: number) => (p ? p : 22);
  if (form.host !== stored.host || port(form.port) !== port(stored.port)) return false;
  if (form.user !== stored.user || form.database !== stored.database) return false;
  if (form.sshEnabled !== stored.sshEnabled) return false;
  if (form.sshEnabled) {
    if (form.sshHost !== stored.sshHost || form.sshUser !== stored.sshUser) return false;
    if (sshPort(form.sshPort) !== sshPort(stored.sshPort)) return false;
  }
  return true;
}

/** The connection record a request carries: secrets only when typed. */
function record(form: ConnForm): Record<string, unknown> {
  const r: Record<string, unknown> = {};
  for (const k of FIELD_NAMES) {
    const v = form[k];
    const d = FIELDS[k];
    if (SSH_ONLY.has(k) && !form.sshEnabled) r[k] = typeof d === 'number' ? 0 : '';
    else if (typeof d === 'number') r[k] = Number(v) || 0;
    else if (typeof v === 'string' && !AS_TYPED.has(k)) r[k] = v.trim();
    else r[k] = v;
  }
  r.sslMode = form.sslMode === 'prefer' ? '' : form.sslMode;
  for (const f of SECRET_FIELDS) if (form[f] !== '') r[f] = form[f];
  return r;
}

/** The target fields of a connection in the list, for its row's Test: no secrets, the server lends the stored ones by id. */
export function rowTestBody(c: ConnectionView): Record<string, unknown> {
  const r: Record<string, unknown> = {};
  for (const k of FIELD_NAMES) {
    if (k === 'description') continue;
    const d = FIELDS[k];
    r[k] = typeof d === 'boolean' ? !!c[k] : (c[k] ?? (typeof d === 'number' ? 0 : ''));
  }
  return r;
}

export type TestPlan =
  | { ask: SecretField[]; body?: undefined }
  | { ask: []; body: Record<string, unknown> };

/**
 * What Test sends. An unchanged target carries the connection's id, so the
 * server fills the stored secrets the form leaves empty. A changed target
 * carries no id (nothing stored is lent to it), and each secret that is
 * stored but not typed must be asked for first; `answers` holds what the
 * user typed when asked (an empty answer tests without that secret).
 */
export function testPlan(
  form: ConnForm,
  loaded: ConnForm | null,
  stored: Partial<ConnectionView> | undefined,
  answers?: Partial<Record<SecretField, string>>,
): TestPlan {
  const body = record(form);
  if (!form.id) return { ask: [], body };
  const cleared = SECRET_FIELDS.some((f) => form[CLEAR_FLAG[f]] && form[f] === '');
  if (loaded && sameTarget(form, loaded) && !cleared) return { ask: [], body };
  // Nothing stored may be lent: the server fills secrets by id, so send none.
  body.id = '';
  const ask: SecretField[] = [];
  for (const f of SECRET_FIELDS) {
    if (form[f] !== '' || form[CLEAR_FLAG[f]]) continue;
    if (f !== 'password' && !form.sshEnabled) continue;
    if (!stored?.[HAS_FLAG[f]]) continue;
    if (answers && f in answers) {
      if (answers[f]) body[f] = answers[f];
      continue;
    }
    ask.push(f);
  }
  return ask.length ? { ask } : { ask: [], body };
}

/** What Save sends: the record, and which stored secrets to drop. */
export function savePayload(form: ConnForm): Record<string, unknown> {
  const body = record(form);
  for (const f of SECRET_FIELDS) if (form[CLEAR_FLAG[f]] && form[f] === '') body[CLEAR_FLAG[f]] = true;
  return body;
}

/** The seed of a duplicate: no id, " (copy)" after the name, no origin or usage. */
export function duplicateSeed(c: Partial<ConnectionView>): Partial<ConnectionView> {
  const {
    id: _id,
    origin: _o,
    originDetail: _od,
    sourceFile: _sf,
    ecosystem: _e,
    warnings: _w,
    lastConnected: _lc,
    serverVersion: _sv,
    connectCount: _cc,
    lastFailed: _lf,
    lastError: _le,
    failCount: _fc,
    ...rest
  } = c;
  return { ...rest, id: '', name: c.name ? `${displayName(c as never)} (copy)` : '' };
}
