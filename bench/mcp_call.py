#!/usr/bin/python3
"""Per-call time of MCP tool calls over stdio, one after another (each waits for
its answer; with PIPELINED=1 all sent at once, then the answers read), for several
servers in one run, interleaved round by round.
Usage: mcp_call.py CALLS ROUNDS NAME TOOL ARGS_JSON -- COMMAND... [--- NAME TOOL ARGS_JSON -- COMMAND...]
Prints a table: per-call median and spread over the rounds, and the ratio to the
last server named."""
import json, os, statistics, subprocess, sys, time


def parse(argv):
    calls, rounds, rest = int(argv[0]), int(argv[1]), argv[2:]
    servers = []
    while rest:
        name, tool, args = rest[0], rest[1], json.loads(rest[2])
        assert rest[3] == "--"
        rest = rest[4:]
        cmd = rest[: rest.index("---")] if "---" in rest else rest
        rest = rest[len(cmd) + 1:] if "---" in rest else []
        servers.append((name, tool, args, cmd))
    return calls, rounds, servers


def one_round(tool, args, cmd, calls):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    def ask(msg):
        p.stdin.write((json.dumps(msg) + "\n").encode())
        p.stdin.flush()
        while True:
            line = p.stdout.readline()
            if not line:
                raise SystemExit("server ended: %r" % cmd)
            m = json.loads(line)
            if m.get("id") == msg.get("id"):
                return m
    init = ask({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
        "protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
    assert "result" in init, init
    p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    p.stdin.flush()
    warm = ask({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": tool, "arguments": args}})
    assert "result" in warm and not warm["result"].get("isError"), warm
    start = time.perf_counter()
    if PIPELINED:
        msgs = b"".join((json.dumps({"jsonrpc": "2.0", "id": 2 + i, "method": "tools/call",
                                     "params": {"name": tool, "arguments": args}}) + "\n").encode()
                        for i in range(calls))
        p.stdin.write(msgs)
        p.stdin.flush()
        for _ in range(calls):
            r = json.loads(p.stdout.readline())
            assert "result" in r and not r["result"].get("isError"), r
    else:
        for i in range(calls):
            r = ask({"jsonrpc": "2.0", "id": 2 + i, "method": "tools/call", "params": {"name": tool, "arguments": args}})
            assert "result" in r and not r["result"].get("isError"), r
    per = (time.perf_counter() - start) / calls
    p.stdin.close()
    p.wait()
    return per


PIPELINED = os.environ.get("PIPELINED") == "1"
calls, rounds, servers = parse(sys.argv[1:])
times = {s[0]: [] for s in servers}
for _ in range(rounds):
    for name, tool, args, cmd in servers:
        times[name].append(one_round(tool, args, cmd, calls))
base = statistics.median(times[servers[-1][0]])
print("| server | tool | per call median µs | min µs | max µs | × %s |" % servers[-1][0])
print("|---|---|---|---|---|---|")
for name, tool, args, cmd in servers:
    t = times[name]
    print("| %s | %s | %.0f | %.0f | %.0f | %.2f |" % (name, tool, statistics.median(t) * 1e6, min(t) * 1e6,
                                                       max(t) * 1e6, statistics.median(t) / base))
