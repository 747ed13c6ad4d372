"""`quoll mcp` driven by the protocol SDK's own client (tests/mcp/client.mjs,
pinned in tests/mcp/package-lock.json, installed by scripts/mcp-test-deps)."""
import json
import os
import shutil
import subprocess

import pytest

from test_mcp import volatile_free

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.join(os.path.dirname(HERE), "mcp")
CLIENT = os.path.join(CLIENT_DIR, "client.mjs")


@pytest.fixture(scope="module")
def node():
    path = shutil.which("node")
    if path is None or not os.path.isdir(os.path.join(CLIENT_DIR, "node_modules", "@modelcontextprotocol")):
        pytest.fail("the MCP test clients are not installed: run scripts/mcp-test-deps (needs node and npm)",
                    pytrace=False)
    return path


# The clients an agent host may use: the 1.x line (handshake only) and the 2.x
# one in each way it picks a revision. The 2.x packages declare node 20 or newer,
# and run on Debian 12's node 18.20 as well.
CLIENTS = {"sdk1": {"sdk": "1"}, "sdk2-legacy": {"sdk": "2", "mode": "legacy"},
           "sdk2-auto": {"sdk": "2", "mode": "auto"}, "sdk2-pinned": {"sdk": "2", "mode": "pin"}}


@pytest.fixture
def drive(node, quoll_bin, home, configured):
    def _drive(*steps, args=(), mcp_args=(), client="sdk1", elicit=None):
        scenario = dict(CLIENTS[client], quoll=quoll_bin, args=list(args), mcpArgs=list(mcp_args),
                        cwd=home.path, env=configured, steps=list(steps))
        if elicit is not None:
            scenario["elicit"] = elicit
        p = subprocess.run([node, CLIENT, json.dumps(scenario)], cwd=CLIENT_DIR, capture_output=True,
                           timeout=120)
        assert p.returncode == 0, p.stderr.decode()
        out = json.loads(p.stdout)
        assert "error" not in out, out["error"] + "\nserver stderr:\n" + out["stderr"]
        assert out["lines"] > 0 and out["invalid"] == [], out["invalid"]
        return out
    return _drive


@pytest.mark.parametrize("client, version", [("sdk1", "2025-11-25"), ("sdk2-legacy", "2025-11-25"),
                                             ("sdk2-auto", "2026-07-28"), ("sdk2-pinned", "2026-07-28")])
def test_each_client_runs_the_training_loop(drive, sim, client, version):
    out = drive({"do": "loop", "project": "PRO_0001"}, client=client)
    assert out["protocolVersion"] == version and out["serverVersion"]["name"] == "quoll"
    loop = out["steps"][0]
    assert loop["created"]["success"] is True and loop["run"]["success"] is True
    assert loop["waited"]["data"]["taskStatus"] == loop["outcome"]["data"]["taskStatus"] == 5
    assert loop["logs"]["success"] is True
    assert len(sim.requests("/api/task/create")) == 1 and len(sim.requests("/api/task/run")) == 1
    methods = [m.get("method") for m in out["sent"]]
    if version == "2026-07-28":
        # Stateless: no handshake, and every request names its revision.
        assert "initialize" not in methods
        requests = [m for m in out["sent"] if "id" in m and "method" in m]
        assert all(m["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] == version
                   for m in requests)
    else:
        assert methods[0] in ("initialize", "server/discover")


def test_sdk_lists_tools_with_valid_schemas(drive):
    out = drive({"do": "list", "check": [["task_info", {"task_id": "t"}], ["task_info", {}],
                                         ["task_wait", {"task_id": "t", "interval": "1m30s"}],
                                         ["task_wait", {"task_id": "t", "interval": "30"}],
                                         ["task_list", {"status": ["3", "5"]}],
                                         ["task_list", {"status": ["9"]}],
                                         ["task_stop", {"task_id": "t", "confirm": True}]]},
                mcp_args=["--destructive", "argument", "--toolsets", "all", "--allow-config-writes"])
    assert out["serverVersion"]["name"] == "quoll"
    assert out["capabilities"]["tools"] == {"listChanged": False}
    listed = out["steps"][0]
    assert listed["problems"] == []
    assert listed["checks"] == [True, False, True, False, True, False, True]
    names = [t["name"] for t in listed["tools"]]
    assert len(names) == len(set(names)) and "task_info" in names
    # The local tools say so; the platform's are open-world, the protocol's default.
    local = {t["name"] for t in listed["tools"] if t["annotations"].get("openWorldHint") is False}
    assert local == {n for n in names if n.startswith("config_") or n in ("auth_status", "auth_logout")}


def test_sdk_call_matches_the_command_line(drive, run, configured):
    r = run("task", "info", "--task-id", "task_0001", env=configured)
    out = drive({"do": "call", "name": "task_info", "arguments": {"task_id": "task_0001"}})
    result = out["steps"][0]
    assert result["isError"] is False and result["_meta"] == {"exitStatus": 0}
    assert volatile_free(result["structuredContent"]) == volatile_free(r.stdout)
    assert volatile_free(result["content"][0]["text"]) == volatile_free(r.stdout)


def test_sdk_destructive_tool_without_and_with_confirm(drive, sim):
    out = drive({"do": "call", "name": "task_delete", "arguments": {"task_id": "task_0001"}},
                {"do": "call", "name": "task_delete", "arguments": {"task_id": "task_0001", "confirm": True}},
                mcp_args=["--destructive", "argument"])
    refused, done = out["steps"]
    assert refused["isError"] is True and refused["structuredContent"]["error"]["code"] == "NON_INTERACTIVE"
    assert done["isError"] is False and done["_meta"]["exitStatus"] == 0
    assert len(sim.requests("/api/task/del")) == 1


def test_sdk_concurrent_calls_are_answered_by_id(drive):
    calls = [["task_info", {"task_id": "task_000%d" % i}] for i in (1, 2, 3)] + [["task_info", {"task_id": "none"}]]
    out = drive({"do": "concurrent", "calls": calls})
    results = out["steps"][0]["results"]
    assert [r["structuredContent"]["data"].get("taskId") for r in results[:3]] == ["task_0001", "task_0002",
                                                                                  "task_0003"]
    assert results[3]["_meta"]["exitStatus"] == 3


def test_sdk_progress_of_a_wait_and_of_a_follow(drive, sim):
    sim.set_task("task_0003", finishAfter=3, outcome=5)
    sim.set_task("task_0004", finishAfter=4, outcome=5)
    out = drive({"do": "call", "name": "task_run", "arguments": {"task_id": "task_0003"}},
                {"do": "progress", "name": "task_wait", "arguments": {"task_id": "task_0003", "interval": "50ms"}},
                {"do": "call", "name": "task_run", "arguments": {"task_id": "task_0004"}},
                {"do": "progress", "name": "task_logs",
                 "arguments": {"task_id": "task_0004", "follow": True, "until_done": True, "interval": "50ms"}})
    waited, followed = out["steps"][1], out["steps"][3]
    assert waited["result"]["structuredContent"]["data"]["taskStatus"] == 5
    changes = [p["message"] for p in waited["progress"]]
    assert changes and all(m.startswith("task_0003: ") and "\u2192" in m for m in changes), changes
    assert [p["progress"] for p in waited["progress"]] == list(range(1, len(changes) + 1))
    # A follow reports the log text that is new in each round. The SDK hands a
    # notification to its handler a tick later than the answer, so the last round's
    # may be dropped on the client's side: what came is the log's beginning.
    final = followed["result"]["structuredContent"]
    assert final["success"] is True and followed["result"]["_meta"]["exitStatus"] == 0
    assert len(followed["progress"]) >= 2
    log = final["data"]["content"] if isinstance(final["data"], dict) else final["data"]
    joined = "".join(p["message"] for p in followed["progress"])
    assert log.startswith(joined) and "queued" in joined


def test_sdk_progress_is_not_sent_for_a_single_answer(drive):
    out = drive({"do": "progress", "name": "task_info", "arguments": {"task_id": "task_0001"}})
    assert out["steps"][0]["progress"] == []


@pytest.mark.parametrize("client", list(CLIENTS))
def test_each_client_shows_the_form_and_only_an_accept_deletes(drive, sim, client):
    call = {"do": "call", "name": "task_delete", "arguments": {"task_id": "task_0001"}}
    declined = drive(call, client=client, elicit={"action": "decline"})
    assert declined["steps"][0]["structuredContent"]["data"] == {"skipped": True,
                                                                 "reason": "declined by the user"}
    assert sim.requests("/api/task/del") == []
    accepted = drive(call, client=client, elicit={"action": "accept", "content": {"confirm": True}})
    assert accepted["steps"][0]["isError"] is False, accepted["steps"][0]
    assert len(sim.requests("/api/task/del")) == 1
    [asked] = accepted["asked"]
    assert '"ppo-humanoid-v5"' in asked["message"] and asked["requestedSchema"]["required"] == ["confirm"]
    stateless = client in ("sdk2-auto", "sdk2-pinned")
    # The stateless revision asks inside the call's result; the handshake era by a request.
    answers = [m for m in accepted["sent"] if "result" in m]
    assert [a["result"]["action"] for a in answers] == ([] if stateless else ["accept"])
    retried = [m for m in accepted["sent"] if m.get("method") == "tools/call"]
    assert len(retried) == (2 if stateless else 1)
    if stateless:
        assert retried[1]["params"]["requestState"] and "inputResponses" in retried[1]["params"]


@pytest.mark.parametrize("client", ["sdk1", "sdk2-pinned"])
def test_a_wait_longer_than_the_hosts_limit_finishes_on_heartbeats(drive, sim, client):
    import re
    # The host gives up after 1.5 s without a word; the task runs about 4 s with no
    # change of status the wait could report, so only the heartbeat keeps the call.
    sim.set_task("task_0003", finishAfter=4, outcome=5)
    out = drive({"do": "call", "name": "task_run", "arguments": {"task_id": "task_0003"}},
                {"do": "progress", "name": "task_wait", "timeoutMs": 1500,
                 "arguments": {"task_id": "task_0003", "interval": "1s"}},
                mcp_args=["--heartbeat", "300ms"], client=client)
    waited = out["steps"][1]
    assert waited["result"]["structuredContent"]["data"]["taskStatus"] == 5, waited
    assert waited["ms"] > 1500
    beats = [p for p in waited["progress"] if "elapsed" in p["message"]]
    assert len(beats) >= 3, json.dumps([m for m in out["sent"] if m.get("method") == "tools/call"])
    assert all(re.fullmatch(r"task_0003: (pending|running), \d+ s elapsed", b["message"]) for b in beats), beats
    numbers = [p["progress"] for p in waited["progress"]]
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)
