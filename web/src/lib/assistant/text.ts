// Texts of the assistant, MCP and account views.

export const MODEL_LABELS: Record<string, string> = {
  'claude-haiku-4-5': 'Claude Haiku 4.5 (fast, cheapest)',
  'claude-sonnet-5': 'Claude Sonnet 5 (smarter)',
  'claude-opus-4-8': 'Claude Opus 4.8 (most capable)',
};

export function modelLabel(id: string): string {
  return MODEL_LABELS[id] ?? id;
}

/** Appends generated SQL to a tab's text: after one blank line, or as the text when it is blank. */
export function appendGenerated(text: string, sql: string): string {
  if (text.trim() === '') return sql;
  return `${text.replace(/\s+$/, '')}\n\n${sql}`;
}

export interface McpSession {
  pid: number;
  readOnly?: boolean;
  startedAt?: string;
}

/** The MCP dialog's pill and whether it is lit. */
export function mcpPill(sessions: number, httpEnabled: boolean): { text: string; lit: boolean } {
  if (sessions > 0) return { text: `${sessions} active agent ${sessions === 1 ? 'session' : 'sessions'}`, lit: true };
  if (httpEnabled) return { text: 'running over HTTP', lit: true };
  return { text: 'off', lit: false };
}

export function mcpHttpSnippet(httpUrl: string): string {
  return `claude mcp add --transport http quelt ${httpUrl}`;
}

export function mcpStdioSnippet(command: string): string {
  return `claude mcp add quelt -- ${command} mcp`;
}

export function mcpJsonBlock(command: string): string {
  return JSON.stringify({ mcpServers: { quelt: { command, args: ['mcp'] } } }, null, 2);
}

/** The account badge's letter. */
export function accountInitial(email: string | undefined): string {
  const c = (email ?? '').trim().charAt(0);
  return c ? c.toUpperCase() : '?';
}

export type ShareChoice = { kind: 'group'; name: string } | { kind: 'new' } | { kind: 'none' };

/** The group a share sends, or an error text when the new group has no name. */
export function shareGroup(choice: ShareChoice, newName: string): { group: string } | { error: string } {
  if (choice.kind === 'none') return { group: '' };
  if (choice.kind === 'new') {
    const g = newName.trim();
    return g ? { group: g } : { error: 'Name the new group first.' };
  }
  return { group: choice.name };
}
