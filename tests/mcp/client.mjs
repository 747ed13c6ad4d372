// Drives `quoll mcp` with the protocol SDK's own client and prints what it saw as
// one JSON document on stdout. Run by tests/e2e/test_mcp_sdk.py, which starts the
// simulator, prepares the profile and compares the results with the command line.
//
//   node client.mjs SCENARIO_JSON
// SCENARIO_JSON: {"quoll": path, "args": [...], "cwd": dir, "env": {...}, "steps": [...]}
// Each step: {"do": "list"} | {"do": "call", "name", "arguments"} |
//   {"do": "concurrent", "calls": [[name, arguments], ...]} |
//   {"do": "progress", "name", "arguments"} |
//   {"do": "cancel", "name", "arguments", "afterMs"} |
//   {"do": "overlap", "sim", "held": [name, arguments], "holdPath", "other": [name, arguments]} |
//   {"do": "cancelRunning", "sim", "call": [name, arguments], "waitPath", "after": [name, arguments]}
// "sim" is the simulator's URL: these steps watch its recorded requests and
// release the answers it holds, so their outcome shows in the order of events.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";
import Ajv2020 from "ajv/dist/2020.js";

const scenario = JSON.parse(process.argv[2]);

async function listAll(client) {
  const tools = [];
  let cursor;
  do {
    const page = await client.listTools(cursor ? { cursor } : {});
    tools.push(...page.tools);
    cursor = page.nextCursor;
  } while (cursor);
  return tools;
}

// Every inputSchema must compile as JSON Schema (2020-12, the protocol's default
// dialect) in strict mode, which also refuses unknown keywords.
function validateSchemas(tools) {
  const ajv = new Ajv2020({ strict: true, allErrors: true });
  const problems = [];
  const validators = {};
  for (const t of tools) {
    try {
      validators[t.name] = ajv.compile(t.inputSchema);
    } catch (e) {
      problems.push(`${t.name}: ${e.message}`);
    }
  }
  return { problems, validators };
}

// Resolves once the simulator has recorded a request for path.
async function seen(sim, path) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const recorded = await (await fetch(`${sim}/__sim/requests`)).json();
    if (recorded.some((r) => r.path.split("?")[0] === path)) return;
    if (Date.now() > deadline) throw new Error(`no request for ${path} reached the simulator`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

async function step(client, s, out) {
  switch (s.do) {
    case "list": {
      const tools = await listAll(client);
      const { problems, validators } = validateSchemas(tools);
      const checks = (s.check || []).map(([name, args]) => validators[name] ? validators[name](args) : null);
      return { tools, problems, checks };
    }
    case "call":
      return await client.callTool({ name: s.name, arguments: s.arguments });
    case "concurrent": {
      const started = Date.now();
      const results = await Promise.all(
        s.calls.map(([name, args]) => client.callTool({ name, arguments: args })));
      return { results, ms: Date.now() - started };
    }
    case "progress": {
      const progress = [];
      const result = await client.callTool({ name: s.name, arguments: s.arguments }, undefined, {
        onprogress: (p) => progress.push(p),
        resetTimeoutOnProgress: true,
      });
      return { result, progress };
    }
    case "cancel": {
      const controller = new AbortController();
      const started = Date.now();
      setTimeout(() => controller.abort("enough"), s.afterMs);
      try {
        const result = await client.callTool({ name: s.name, arguments: s.arguments }, undefined, {
          signal: controller.signal,
        });
        return { rejected: false, result, ms: Date.now() - started };
      } catch (e) {
        return { rejected: true, message: String(e && e.message), ms: Date.now() - started };
      }
    }
    case "overlap": {
      // The first call's answer is held by the simulator until the second call
      // has been answered: calls that ran one at a time would never get there.
      const order = [];
      const held = client.callTool({ name: s.held[0], arguments: s.held[1] })
        .then((r) => { order.push("held"); return r; });
      await seen(s.sim, s.holdPath);
      const other = await client.callTool({ name: s.other[0], arguments: s.other[1] });
      order.push("other");
      await fetch(`${s.sim}/__sim/release`, { method: "POST" });
      return { order, held: await held, other };
    }
    case "cancelRunning": {
      // Cancelled once its request reached the simulator; with one worker, the
      // next call is answered only after the cancelled one has ended.
      const controller = new AbortController();
      const running = client.callTool({ name: s.call[0], arguments: s.call[1] }, undefined, {
        signal: controller.signal,
      }).then(() => false, () => true);
      await seen(s.sim, s.waitPath);
      controller.abort("enough");
      const rejected = await running;
      const after = await client.callTool({ name: s.after[0], arguments: s.after[1] });
      return { rejected, after };
    }
    default:
      throw new Error(`unknown step ${s.do}`);
  }
}

const transport = new StdioClientTransport({
  command: scenario.quoll,
  args: [...(scenario.args || []), "mcp"],
  env: scenario.env,
  cwd: scenario.cwd,
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (d) => { stderr += d.toString(); });
const client = new Client({ name: "quoll-sdk-test", version: "1.0.0" });
const out = { latest: LATEST_PROTOCOL_VERSION, steps: [] };
try {
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.protocolVersion = transport.protocolVersion ?? null;
  for (const s of scenario.steps) out.steps.push(await step(client, s, out));
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
await client.close();
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + "\n");
