// A one-tool MCP server on the official SDK over stdio, the yardstick for the
// cost of one tool call in bench/mcp_call.sh: `echo` answers its text back.
// Runs with the SDK that tests/mcp pins (bash scripts/mcp-test-deps installs it).
import { McpServer } from "../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/server/mcp.js";
import { StdioServerTransport } from "../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js";
import { z } from "../tests/mcp/node_modules/zod/index.js";

const server = new McpServer({ name: "echo", version: "1.0.0" });
server.registerTool(
  "echo",
  { description: "Answers its text back", inputSchema: { text: z.string() } },
  async ({ text }) => ({ content: [{ type: "text", text }] }),
);
await server.connect(new StdioServerTransport());
