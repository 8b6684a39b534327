import { describe, expect, it } from 'vitest';
import { accountInitial, appendGenerated, mcpJsonBlock, mcpPill, modelLabel, shareGroup } from './text';

describe('assistant texts', () => {
  it.each([
    ['', 'select 1', 'select 1'],
    ['  \n\n', 'select 1', 'select 1'],
    ['select 0;\n\n\n  ', 'select 1', 'select 0;\n\nselect 1'],
    ['select 0;', 'select 1', 'select 0;\n\nselect 1'],
  ])('appending to %j', (text, sql, want) => expect(appendGenerated(text, sql)).toBe(want));

  it('labels the offered models and leaves others as they are', () => {
    expect(modelLabel('claude-sonnet-5')).toBe('Claude Sonnet 5 (smarter)');
    expect(modelLabel('my-model')).toBe('my-model');
  });

  it('uses the singular for one agent session', () => {
    expect(mcpPill(1, true)).toEqual({ text: '1 active agent session', lit: true });
    expect(mcpPill(2, false)).toEqual({ text: '2 active agent sessions', lit: true });
    expect(mcpPill(0, true)).toEqual({ text: 'running over HTTP', lit: true });
    expect(mcpPill(0, false)).toEqual({ text: 'off', lit: false });
  });

  it('writes the agent configuration block indented by two spaces', () => {
    expect(mcpJsonBlock('/opt/quelt/quelt')).toBe('{\n  "mcpServers": {\n    "quelt": {\n      "command": "/opt/quelt/quelt",\n      "args": [\n        "mcp"\n      ]\n    }\n  }\n}');
  });

  it('picks the share group and refuses a nameless new one', () => {
    expect(shareGroup({ kind: 'none' }, 'x')).toEqual({ group: '' });
    expect(shareGroup({ kind: 'group', name: 'Production' }, '')).toEqual({ group: 'Production' });
    expect(shareGroup({ kind: 'new' }, '  Staging ')).toEqual({ group: 'Staging' });
    expect(shareGroup({ kind: 'new' }, '   ')).toEqual({ error: 'Name the new group first.' });
    expect([accountInitial('ada@example.com'), accountInitial('')]).toEqual(['A', '?']);
  });
});
