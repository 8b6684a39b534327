// The MCP server for AI agents: its sessions and the switch for serving it
// over HTTP from this app.

import { api } from '../api/client';

export type McpStatus = Awaited<ReturnType<typeof api.mcpStatus>>;

export class MCPOps {
  status(): Promise<McpStatus> {
    return api.mcpStatus();
  }

  async setHttp(enabled: boolean): Promise<void> {
    await api.setMcpHttp(enabled);
  }
}
