"""`quoll mcp` serves both protocol eras from one process: the initialize
handshake (2025-11-25 and older) and the stateless revision whose requests carry
their version and capabilities in _meta (2026-07-28)."""
import pytest

from mcp_client import STATELESS
from test_mcp import server, volatile_free  # noqa: F401  (the fixture)

VERSION_KEY = "io.modelcontextprotocol/protocolVersion"
SERVER_INFO = "io.modelcontextprotocol/serverInfo"


@pytest.mark.parametrize("method, params", [
    ("tools/list", None),
    ("tools/call", {"name": "task_info", "arguments": {"task_id": "task_0001"}}),
    ("resources/list", None),
])
def test_before_initialize_only_the_handshake_and_ping_are_taken(server, sim, method, params):
    s = server()
    refused = s.request(method, params)
    assert refused["error"]["code"] == -32600 and "before initialize" in refused["error"]["message"]
    assert s.request("ping") == {"jsonrpc": "2.0", "id": 2, "result": {}}
    # Discovery belongs to the stateless form: without its _meta it is malformed.
    assert s.request("server/discover")["error"]["code"] == -32602
    assert sim.requests() == []
    s.initialize()
    assert "result" in s.request("tools/list")


def test_discover_names_every_version_and_the_server(server):
    s = server()
    r = s.stateless("server/discover")["result"]
    assert r["resultType"] == "complete"
    assert r["supportedVersions"] == [STATELESS, "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"]
    assert r["capabilities"]["tools"] == {"listChanged": False}
    assert r["_meta"][SERVER_INFO]["name"] == "quoll"
    assert r["cacheScope"] in ("public", "private") and r["ttlMs"] > 0
    assert "Each tool is one quoll command" in r["instructions"]


@pytest.mark.parametrize("meta, code, needle", [
    ({VERSION_KEY: "1900-01-01", "io.modelcontextprotocol/clientCapabilities": {}}, -32022, None),
    # A handshake revision named per request is one this form does not speak.
    ({VERSION_KEY: "2025-11-25", "io.modelcontextprotocol/clientCapabilities": {}}, -32022, None),
    ({VERSION_KEY: STATELESS}, -32602, "clientCapabilities"),
    ({VERSION_KEY: STATELESS, "io.modelcontextprotocol/clientCapabilities": []}, -32602, "clientCapabilities"),
    ({VERSION_KEY: 20260728, "io.modelcontextprotocol/clientCapabilities": {}}, -32602, "protocolVersion"),
])
def test_a_stateless_request_is_refused_unread_when_its_meta_is_wrong(server, sim, meta, code, needle):
    s = server()
    for method, params in (("server/discover", {}),
                           ("tools/call", {"name": "task_delete", "arguments": {"task_id": "task_0001",
                                                                                "confirm": True}})):
        r = s.request(method, dict(params, _meta=meta))
        assert r["error"]["code"] == code, r
        if code == -32022:
            assert r["error"]["data"] == {"supported": [STATELESS], "requested": meta[VERSION_KEY]}
        else:
            assert needle in r["error"]["message"]
    assert sim.requests() == []


def test_stateless_calls_need_no_handshake_and_carry_result_type(server, sim, run, configured):
    s = server()
    listed = s.stateless("tools/list")["result"]
    assert listed["resultType"] == "complete" and listed["cacheScope"] == "public" and listed["ttlMs"] > 0
    assert listed["_meta"][SERVER_INFO]["name"] == "quoll"
    r = s.stateless("tools/call", {"name": "task_info", "arguments": {"task_id": "task_0001"}})["result"]
    assert r["resultType"] == "complete" and r["isError"] is False
    assert r["_meta"]["exitStatus"] == 0 and r["_meta"][SERVER_INFO]["name"] == "quoll"
    assert r["structuredContent"]["data"]["taskId"] == "task_0001"
    assert len(sim.requests("/api/task/info/task_0001")) == 1

    # The same tools, in the same order, as the handshake era and a second process list.
    legacy = server()
    legacy.initialize()
    handshake = legacy.request("tools/list")["result"]
    assert "resultType" not in handshake and "ttlMs" not in handshake
    assert handshake["tools"] == listed["tools"]
    assert server().stateless("tools/list")["result"]["tools"] == listed["tools"]


def test_one_process_serves_both_eras_each_as_it_asked(server):
    s = server()
    s.initialize("2025-11-25")
    legacy = s.call("task_info", {"task_id": "task_0001"})["result"]
    stateless = s.stateless("tools/call", {"name": "task_info", "arguments": {"task_id": "task_0001"}})["result"]
    assert "resultType" not in legacy and SERVER_INFO not in legacy["_meta"]
    assert stateless["resultType"] == "complete" and SERVER_INFO in stateless["_meta"]
    assert volatile_free(legacy["structuredContent"]) == volatile_free(stateless["structuredContent"])
    # A ping answers in the era it came in.
    assert s.request("ping")["result"] == {}
    assert s.stateless("ping")["result"]["resultType"] == "complete"
