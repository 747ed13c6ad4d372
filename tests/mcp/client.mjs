// Drives `quoll mcp` with the protocol SDK's own client and prints what it saw as
// one JSON document on stdout. Run by tests/e2e/test_mcp_sdk.py, which starts the
// simulator, prepares the profile and compares the results with the command line.
//
//   node client.mjs SCENARIO_JSON
// SCENARIO_JSON: {"quoll": path, "args": [...], "cwd": dir, "env": {...}, "steps": [...],
//   "sdk": "1" (default: the 1.x client) | "2" (the 2.x client), "mode": its version
//   negotiation: "legacy" | "auto" | "pin" (pinned to 2026-07-28),
//   "elicit": the answer the user gives to every form (the client then declares
//   forms; the questions asked are in "asked")}
// Every line the server writes is checked against the official schema of the
// revision its request was made in (schemas/*.json); what failed is in "invalid",
// and what the client wrote is in "sent".
// Each step: {"do": "list"} | {"do": "call", "name", "arguments"} |
//   {"do": "concurrent", "calls": [[name, arguments], ...]} |
//   {"do": "progress", "name", "arguments"} |
//   {"do": "cancel", "name", "arguments", "afterMs"} |
//   {"do": "overlap", "sim", "held": [name, arguments], "holdPath", "other": [name, arguments]} |
//   {"do": "cancelRunning", "sim", "call": [name, arguments], "waitPath", "after": [name, arguments]} |
//   {"do": "loop", "project"}: create a task, run it, wait for it, read its logs and its outcome
// "sim" is the simulator's URL: these steps watch its recorded requests and
// release the answers it holds, so their outcome shows in the order of events.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

const scenario = JSON.parse(process.argv[2]);
const sdk2 = scenario.sdk === "2";
const { Client } = await import(sdk2 ? "@modelcontextprotocol/client" : "@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import(
  sdk2 ? "@modelcontextprotocol/client/stdio" : "@modelcontextprotocol/sdk/client/stdio.js");
const STATELESS = "2026-07-28";
const VERSION_KEY = "io.modelcontextprotocol/protocolVersion";

// The official schemas, one validator per revision and message kind.
const wireAjv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
const schemas = {};
for (const revision of ["2025-11-25", STATELESS]) {
  const schema = JSON.parse(readFileSync(new URL(`./schemas/${revision}.json`, import.meta.url)));
  schema.$id = `mcp-${revision}`;
  wireAjv.addSchema(schema);
  schemas[revision] = (name) => wireAjv.getSchema(`mcp-${revision}#/$defs/${name}`);
}
// The result each method answers with; for tools/call of the stateless revision
// also an input_required result.
const RESULTS = {
  "initialize": "InitializeResult", "tools/list": "ListToolsResult", "tools/call": "CallToolResult",
  "server/discover": "DiscoverResult", "ping": "Result",
};
// What the server asks of the client in the handshake era.
const SERVER_REQUESTS = { "elicitation/create": "ElicitRequest" };
const ERRORS = { [-32022]: "UnsupportedProtocolVersionError" };

// Checks a line the server wrote; the request it answers tells its revision.
function checkLine(line, requests) {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    return [`not JSON: ${line.slice(0, 200)}`];
  }
  const problems = [];
  const check = (revision, name, value) => {
    const validate = schemas[revision](name);
    if (!validate) return problems.push(`${revision} has no ${name}`);
    if (!validate(value)) problems.push(`${revision} ${name}: ${wireAjv.errorsText(validate.errors)} in ${line.slice(0, 300)}`);
  };
  if (msg.method !== undefined) {
    // The stateless revision's server writes no requests; notifications are read
    // by the revision of the call they belong to (either schema: they agree on them).
    if (msg.id === undefined) {
      check(requests.stateless ? STATELESS : "2025-11-25", "ServerNotification", msg);
    } else if (requests.stateless || !SERVER_REQUESTS[msg.method]) {
      problems.push(`the server sent a request: ${line.slice(0, 200)}`);
    } else {
      check("2025-11-25", "JSONRPCRequest", msg);
      check("2025-11-25", SERVER_REQUESTS[msg.method], msg);
    }
    return problems;
  }
  const request = requests.byId.get(JSON.stringify(msg.id));
  const revision = request && request.params?._meta?.[VERSION_KEY] === STATELESS ? STATELESS : "2025-11-25";
  if (msg.error !== undefined) {
    check(revision, "JSONRPCErrorResponse", msg);
    if (ERRORS[msg.error.code] && revision === STATELESS) check(revision, ERRORS[msg.error.code], msg);
    return problems;
  }
  check(revision, "JSONRPCResultResponse", msg);
  if (request?.method === "initialize") requests.handshake = msg.result?.protocolVersion;
  const name = request && RESULTS[request.method];
  if (name && revision === STATELESS && request.method === "tools/call" && msg.result?.resultType === "input_required") {
    check(revision, "InputRequiredResult", msg.result);
  } else if (name) {
    check(revision, name, msg.result);
  } else if (!request) {
    problems.push(`an answer to no request: ${line.slice(0, 200)}`);
  }
  return problems;
}

// A call with request options: the 1.x client takes a result schema before them.
function callWith(params, options) {
  return sdk2 ? client.callTool(params, options) : client.callTool(params, undefined, options);
}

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
  // An output schema may require a member it does not describe, as JSON Schema
  // allows: the envelope's shape is kept short, the list being read by a model.
  const outputAjv = new Ajv2020({ strict: true, strictRequired: false, allErrors: true });
  const problems = [];
  const validators = {};
  for (const t of tools) {
    try {
      validators[t.name] = ajv.compile(t.inputSchema);
      if (!t.outputSchema) problems.push(`${t.name}: no outputSchema`);
      else outputAjv.compile(t.outputSchema);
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
      // timeoutMs: the host's limit for a call, restarted by each notification.
      const progress = [];
      const started = Date.now();
      const options = { onprogress: (p) => progress.push({ ...p, ms: Date.now() - started }),
                        resetTimeoutOnProgress: true };
      if (s.timeoutMs) options.timeout = s.timeoutMs;
      const result = await callWith({ name: s.name, arguments: s.arguments }, options);
      return { result, progress, ms: Date.now() - started };
    }
    case "cancel": {
      const controller = new AbortController();
      const started = Date.now();
      setTimeout(() => controller.abort("enough"), s.afterMs);
      try {
        const result = await callWith({ name: s.name, arguments: s.arguments }, {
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
      const running = callWith({ name: s.call[0], arguments: s.call[1] }, {
        signal: controller.signal,
      }).then(() => false, () => true);
      await seen(s.sim, s.waitPath);
      controller.abort("enough");
      const rejected = await running;
      const after = await client.callTool({ name: s.after[0], arguments: s.after[1] });
      return { rejected, after };
    }
    case "loop": {
      // The training loop an agent runs: each step's envelope as it came back.
      const call = async (name, args) => {
        const r = await client.callTool({ name, arguments: args });
        if (r.isError) throw new Error(`${name} failed: ${JSON.stringify(r.structuredContent)}`);
        return r.structuredContent;
      };
      const created = await call("task_create", {
        body: { taskBaseInfo: { taskName: "loop", projectId: s.project } } });
      const id = created.data.taskId;
      const run = await call("task_run", { task_id: id });
      const waited = await call("task_wait", { task_id: id, interval: "50ms" });
      const logs = await call("task_logs", { task_id: id });
      const outcome = await call("task_info", { task_id: id });
      return { id, created, run, waited, logs, outcome };
    }
    default:
      throw new Error(`unknown step ${s.do}`);
  }
}

const transport = new StdioClientTransport({
  command: scenario.quoll,
  args: [...(scenario.args || []), "mcp", ...(scenario.mcpArgs || [])],
  env: scenario.env,
  cwd: scenario.cwd,
  stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (d) => { stderr += d.toString(); });

// What went over the wire, beside the SDK's own reading of it: the client's
// messages as sent, the server's lines as written.
const sent = [];
const requests = { byId: new Map(), stateless: false };
const invalid = [];
let lines = 0;
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  sent.push(message);
  if (message.method !== undefined && message.id !== undefined) {
    requests.byId.set(JSON.stringify(message.id), message);
    if (message.params?._meta?.[VERSION_KEY] === STATELESS) requests.stateless = true;
  }
  return send(message, options);
};
const start = transport.start.bind(transport);
transport.start = async () => {
  await start();
  let pending = "";
  transport._process.stdout.on("data", (chunk) => {
    pending += chunk.toString("utf8");
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      lines++;
      invalid.push(...checkLine(line, requests));
    }
  });
};

const negotiation = scenario.mode === "pin" ? { mode: { pin: STATELESS } } : scenario.mode ? { mode: scenario.mode } : undefined;
const options = {};
if (sdk2 && negotiation) options.versionNegotiation = negotiation;
if (scenario.elicit) options.capabilities = { elicitation: sdk2 ? { form: {} } : {} };
const client = new Client({ name: "quoll-sdk-test", version: "1.0.0" }, options);
const out = { steps: [], asked: [] };
if (scenario.elicit) {
  const answer = async (request) => {
    out.asked.push(request.params);
    return scenario.elicit;
  };
  if (sdk2) {
    client.setRequestHandler("elicitation/create", answer);
  } else {
    const { ElicitRequestSchema } = await import("@modelcontextprotocol/sdk/types.js");
    client.setRequestHandler(ElicitRequestSchema, answer);
  }
}
try {
  await client.connect(transport);
  out.serverVersion = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.protocolVersion = client.getNegotiatedProtocolVersion?.() ?? requests.handshake ?? null;
  for (const s of scenario.steps) out.steps.push(await step(client, s, out));
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
await client.close();
out.stderr = stderr;
out.sent = sent;
out.lines = lines;
out.invalid = invalid;
out.node = process.version;
process.stdout.write(JSON.stringify(out) + "\n");
