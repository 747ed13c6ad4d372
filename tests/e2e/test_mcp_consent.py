"""Consent to destructive tools given by the person at the client, through a
form: the stateless revision's input_required round trip with a sealed
requestState, the handshake era's elicitation/create, and the refusals."""
import pytest

from test_mcp import server  # noqa: F401  (the fixture)

FORM = {"elicitation": {}}


def paths(sim):
    return [r["path_only"] for r in sim.requests()]


def yes():
    return {"action": "accept", "content": {"confirm": True}}


def first_round(s, tool="task_delete", args=None):
    r = s.stateless("tools/call", {"name": tool, "arguments": args or {"task_id": "task_0001"}},
                    capabilities=FORM)["result"]
    assert r["resultType"] == "input_required", r
    return r


def retry(s, state, answer, tool="task_delete", args=None):
    params = {"name": tool, "arguments": args or {"task_id": "task_0001"}, "requestState": state}
    if answer is not None:
        params["inputResponses"] = {"confirm": answer}
    return s.stateless("tools/call", params, capabilities=FORM)["result"]


def test_the_form_states_the_effect_and_an_accept_runs_the_call_once(server, sim):
    s = server()
    asked = first_round(s)
    request = asked["inputRequests"]["confirm"]
    assert request["method"] == "elicitation/create" and request["params"]["mode"] == "form"
    message = request["params"]["message"]
    # Which task, its name and status as the platform has them now, and what is lost.
    assert '"task_0001"' in message and '"ppo-humanoid-v5"' in message and "finished" in message
    assert "logs, checkpoints and charts" in message and "cannot be undone" in message
    schema = request["params"]["requestedSchema"]
    assert schema["required"] == ["confirm"] and schema["properties"]["confirm"]["type"] == "boolean"
    # Asking reads; it sends nothing that changes anything.
    assert paths(sim) == ["/api/task/info/task_0001"]

    done = retry(s, asked["requestState"], yes())
    assert done["resultType"] == "complete" and done["isError"] is False, done
    assert paths(sim) == ["/api/task/info/task_0001", "/api/task/del"]

    # The same state again: taken once only.
    again = retry(s, asked["requestState"], yes())
    assert again["isError"] is True and "already used" in again["structuredContent"]["error"]["message"]
    assert paths(sim).count("/api/task/del") == 1


@pytest.mark.parametrize("answer, reason", [
    ({"action": "decline"}, "declined by the user"),
    ({"action": "cancel"}, "cancelled by the user"),
    # Submitted with the box unticked, or no answer at all: no consent.
    ({"action": "accept", "content": {"confirm": False}}, "cancelled by the user"),
    ({"action": "accept", "content": {"confirm": "true"}}, "cancelled by the user"),
    (None, "cancelled by the user"),
])
def test_anything_but_a_ticked_accept_sends_nothing_and_says_so(server, sim, answer, reason):
    s = server()
    asked = first_round(s)
    r = retry(s, asked["requestState"], answer)
    assert r["isError"] is False and r["_meta"]["exitStatus"] == 0
    assert r["structuredContent"]["data"] == {"skipped": True, "reason": reason}
    assert r["structuredContent"]["meta"]["profile"] == "e2e"
    assert "/api/task/del" not in paths(sim)


def altered(state):
    body, mac = state.split(".")
    return body + "." + ("A" if mac[0] != "A" else "B") + mac[1:]


@pytest.mark.parametrize("change, needle", [
    (lambda st: (altered(st), "task_delete", {"task_id": "task_0001"}), "not one this server issued"),
    (lambda st: ("x" + st, "task_delete", {"task_id": "task_0001"}), "not one this server issued"),
    (lambda st: ("", "task_delete", {"task_id": "task_0001"}), "not one this server issued"),
    # Re-aimed at another task, or at another tool.
    (lambda st: (st, "task_delete", {"task_id": "task_0002"}), "another call"),
    (lambda st: (st, "task_stop", {"task_id": "task_0001"}), "another call"),
])
def test_a_state_altered_or_sent_with_another_call_is_refused(server, sim, change, needle):
    s = server()
    state, tool, args = change(first_round(s)["requestState"])
    r = retry(s, state, yes(), tool=tool, args=args)
    assert r["isError"] is True and r["structuredContent"]["error"]["code"] == "NON_INTERACTIVE"
    assert needle in r["structuredContent"]["error"]["message"]
    assert r["structuredContent"]["meta"]["profile"] == "e2e"
    assert paths(sim) == ["/api/task/info/task_0001"]


def test_an_expired_state_is_refused(server, sim):
    s = server("--consent-ttl", "1ms")
    asked = first_round(s)
    r = retry(s, asked["requestState"], yes())
    assert "expired" in r["structuredContent"]["error"]["message"]
    assert "/api/task/del" not in paths(sim)


def test_a_state_does_not_outlive_its_process(server, sim):
    state = first_round(server())["requestState"]
    r = retry(server(), state, yes())
    assert "not one this server issued" in r["structuredContent"]["error"]["message"]
    assert "/api/task/del" not in paths(sim)


@pytest.mark.parametrize("policy, caps", [("ask", {}), ("ask", {"elicitation": {"url": {}}}),
                                          ("refuse", FORM)])
def test_without_a_form_or_by_policy_the_call_is_refused_without_a_way_round(server, sim, policy, caps):
    s = server("--destructive", policy)
    r = s.stateless("tools/call", {"name": "project_delete", "arguments": {"project_id": "PRO_0001"}},
                    capabilities=caps)["result"]
    assert r["resultType"] == "complete" and r["isError"] is True
    error = r["structuredContent"]["error"]
    assert error["code"] == "NON_INTERACTIVE" and "hint" not in error and "input" not in error
    assert r["structuredContent"]["meta"]["profile"] == "e2e"
    for word in ("confirm", "argument", "--destructive", "--yes", "true"):
        assert word not in error["message"], error["message"]
    assert sim.requests() == []


def test_the_handshake_era_asks_with_elicitation_create(server, sim):
    s = server("--toolsets", "core,batch")
    s.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {"elicitation": {}},
                             "clientInfo": {"name": "stdlib-client", "version": "1"}})
    s.send({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
            "params": {"name": "task_batch_stop", "arguments": {"task_ids": ["task_0002", "nope"]}}})
    ask = s.recv()
    assert ask["method"] == "elicitation/create" and "id" in ask
    message = ask["params"]["message"]
    assert message.startswith("Stop 2 tasks?") and '"sac-ant-v4", now running' in message
    assert '"nope" (the platform does not know it)' in message
    assert "/api/task/batch/stop" not in paths(sim)
    s.send({"jsonrpc": "2.0", "id": ask["id"], "result": {"action": "decline"}})
    r = s.recv()
    assert r["id"] == 7 and r["result"]["structuredContent"]["data"]["skipped"] is True
    assert paths(sim) == ["/api/task/info/task_0002", "/api/task/info/nope"]

    s.send({"jsonrpc": "2.0", "id": 8, "method": "tools/call",
            "params": {"name": "task_stop", "arguments": {"task_id": "task_0002"}}})
    ask = s.recv()
    s.send({"jsonrpc": "2.0", "id": ask["id"], "result": yes()})
    r = s.recv()
    assert r["id"] == 8 and r["result"]["isError"] is False, r
    assert paths(sim)[-1] == "/api/task/stop"


def test_the_handshake_era_without_elicitation_is_refused(server, sim):
    s = server()
    s.initialize("2025-11-25")
    r = s.call("task_delete", {"task_id": "task_0001"})["result"]
    assert r["structuredContent"]["error"]["code"] == "NON_INTERACTIVE"
    assert sim.requests() == []


def test_each_destructive_call_leaves_one_audit_line_with_ids_only(server, sim, home):
    import json
    import os
    log = os.path.join(home.path, "audit.log")
    s = server("--log-file", log)
    asked = first_round(s)  # the question alone decides nothing: no line yet
    retry(s, asked["requestState"], yes())
    asked = first_round(s, args={"task_id": "task_0002"})
    retry(s, asked["requestState"], {"action": "decline"}, args={"task_id": "task_0002"})
    s.stateless("tools/call", {"name": "task_stop", "arguments": {"task_id": "task_0003"}})
    by_argument = server("--log-file", log, "--destructive", "argument", "--toolsets", "all")
    by_argument.initialize()
    by_argument.call("task_batch_stop", {"task_ids": ["task_0004", "task_0005"], "confirm": True})
    # A dry run consented to sends nothing, and its line says so.
    by_argument.call("task_delete", {"task_id": "task_0006", "confirm": True, "dry_run": True})
    dry_server = server("--log-file", log, "--destructive", "argument", "--dry-run")
    dry_server.initialize()
    dry_server.call("task_stop", {"task_id": "task_0007", "confirm": True})
    dry_server.close()
    s.close()
    by_argument.close()
    for r in sim.requests():
        sent = r["path"] + r["text"]
        assert not ("task_0006" in sent or "task_0007" in sent) or "info" in r["path_only"], r
    lines = [json.loads(line) for line in open(log, encoding="utf-8")
             if '"event":"mcp_destructive_call"' in line]
    assert [(line["tool"], line["client"], line["consent"], line["platform_called"], line["ids"])
            for line in lines] == [
        ("task_delete", "stdlib-client", "elicitation:accept", True, ["task_0001"]),
        ("task_delete", "stdlib-client", "elicitation:decline", False, ["task_0002"]),
        ("task_stop", "stdlib-client", "refused", False, ["task_0003"]),
        ("task_batch_stop", "stdlib-client", "argument", True, ["task_0004", "task_0005"]),
        ("task_delete", "stdlib-client", "argument", False, ["task_0006"]),
        ("task_stop", "stdlib-client", "argument", False, ["task_0007"]),
    ]
    assert [line.get("dry_run") for line in lines] == [None] * 4 + [True, True]
    assert all(line["level"] == "info" for line in lines)
