// The connection editor's form: its values from a connection or a seed, the
// three modes, dirty and valid, and what Test and Save send. Stored secrets
// never reach the page; the server lends them to a test or a save of the same
// connection. A test of a changed target must not borrow them: the stored
// password would go to whatever server the form now names.

import type { ConnectionView } from '../api/types';
import { displayName } from './text';

export type EditorMode = 'full' | 'readonly' | 'meta';

export interface ConnForm {
  id: string;
  name: string;
  description: string;
  host: string;
  port: number;
  database: string;
  user: string;
  password: string;
  sslMode: string;
  color: string;
  sslRootCert: string;
  sslCert: string;
  sslKey: string;
  sshEnabled: boolean;
  sshHost: string;
  sshPort: number;
  sshUser: string;
  sshPassword: string;
  sshKeyFile: string;
  sshKeyPassphrase: string;
  readOnly: boolean;
  confirmWrites: boolean;
  /** The user asked to remove the stored secret (the field is empty then). */
  clearPassword: boolean;
  clearSshPassword: boolean;
  clearSshKeyPassphrase: boolean;
}

export type SecretField = 'password' | 'sshPassword' | 'sshKeyPassphrase';
export const SECRET_FIELDS: SecretField[] = ['password', 'sshPassword', 'sshKeyPassphrase'];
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
    id: '',
    name: '',
    description: '',
    host: 'localhost',
    port: 5432,
    database: '',
    user: 'postgres',
    password: '',
    sslMode: 'prefer',
    color: '',
    sslRootCert: '',
    sslCert: '',
    sslKey: '',
    sshEnabled: false,
    sshHost: '',
    sshPort: 22,
    sshUser: '',
    sshPassword: '',
    sshKeyFile: '',
    sshKeyPassphrase: '',
    readOnly: false,
    confirmWrites: false,
    clearPassword: false,
    clearSshPassword: false,
    clearSshKeyPassphrase: false,
  };
}

/** The form of a connection (or a seed); secrets always start empty. */
export function formFromConnection(c: Partial<ConnectionView>): ConnForm {
  const f = newConnectionForm();
  return {
    ...f,
    id: c.id ?? '',
    name: c.name !== undefined ? displayName({ name: c.name, host: c.host ?? '', port: c.port ?? 0, database: c.database ?? '', user: c.user ?? '', origin: c.origin }) : '',
    description: c.description ?? '',
    host: c.host ?? f.host,
    port: typeof c.port === 'number' && c.port > 0 ? c.port : f.port,
    database: c.database ?? '',
    user: c.user ?? f.user,
    sslMode: c.sslMode || 'prefer',
    color: c.color ?? '',
    sslRootCert: c.sslRootCert ?? '',
    sslCert: c.sslCert ?? '',
    sslKey: c.sslKey ?? '',
    sshEnabled: !!c.sshEnabled,
    sshHost: c.sshHost ?? '',
    sshPort: typeof c.sshPort === 'number' && c.sshPort > 0 ? c.sshPort : 22,
    sshUser: c.sshUser ?? '',
    sshKeyFile: c.sshKeyFile ?? '',
    readOnly: !!c.readOnly,
    confirmWrites: !!c.confirmWrites,
  };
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
  const r: Record<string, unknown> = {
    id: form.id,
    name: form.name.trim(),
    description: form.description,
    host: form.host.trim(),
    port: Number(form.port) || 0,
    database: form.database.trim(),
    user: form.user.trim(),
    sslMode: form.sslMode === 'prefer' ? '' : form.sslMode,
    color: form.color,
    sslRootCert: form.sslRootCert.trim(),
    sslCert: form.sslCert.trim(),
    sslKey: form.sslKey.trim(),
    sshEnabled: form.sshEnabled,
    sshHost: form.sshEnabled ? form.sshHost.trim() : '',
    sshPort: form.sshEnabled ? Number(form.sshPort) || 0 : 0,
    sshUser: form.sshEnabled ? form.sshUser.trim() : '',
    sshKeyFile: form.sshEnabled ? form.sshKeyFile.trim() : '',
    readOnly: form.readOnly,
    confirmWrites: form.confirmWrites,
  };
  for (const f of SECRET_FIELDS) if (form[f] !== '') r[f] = form[f];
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
