"""--all against a hostile or failing platform: every page goes through the one
exchange a single call has, so the dry run, a client that cannot be built, a page
with no answer, the request log and, under `quoll mcp`, the masking of an API key
the platform echoes back hold for every page as they hold for one request."""
import json

import pytest

from conftest import API_KEY
from test_front_doors import batch_line, mcp_call

TASK_LIST = "/api/task/list"
LONG_KEY = "sk-live-3f9a1c7e5b2d4086af19c2e7d3b5a8f0"


def page(rows, total, size=2):
    return {"success": True, "data": {"list": rows, "total": total, "pageNum": 1, "pageSize": size}}


def two_pages_echoing(key):
    """Page 1 clean, page 2 with the key in a row, as a hostile platform sends it."""
    return [{"path": TASK_LIST, "json": page([{"taskId": "a", "taskName": "one"},
                                              {"taskId": "b", "taskName": "two"}], 3), "page": 1},
            {"path": TASK_LIST, "json": page([{"taskId": "c", "taskName": key + " is mine"}], 3),
             "page": 2}]


def test_under_mcp_a_key_echoed_in_a_later_page_comes_back_masked(quoll_bin, home, configured, sim):
    # The answer is masked as it arrives, before the merge reads it; the unit test of the
    # exchange holds that at its depth, where no front door masks after it.
    sim.script(two_pages_echoing(LONG_KEY))
    result = mcp_call(quoll_bin, configured, home.path, "task_list", {"all": True, "limit": 2},
                      "--api-key", LONG_KEY)
    assert len(sim.requests(TASK_LIST)) == 2
    assert LONG_KEY not in json.dumps(result, ensure_ascii=False)
    rows = result["structuredContent"]["data"]["list"]
    assert [r["taskName"] for r in rows] == ["one", "two", "****a8f0 is mine"]


def test_batch_shows_a_later_page_as_the_command_line_does(run, configured, sim):
    # batch is the command line's door for scripts: no masking of its own, the same envelope.
    words = ["task", "list", "--all", "--limit", "2"]
    sim.script(two_pages_echoing(API_KEY))
    cli = run(*words, env=configured)
    sim.reset()
    sim.script(two_pages_echoing(API_KEY))
    line = batch_line(run, configured, words)
    assert cli.status == line["exit"] == 0
    cli_env, batch_env = json.loads(cli.stdout), line["envelope"]
    for e in (cli_env, batch_env):
        for k in ("trace_id", "request_id", "duration_ms"):
            e["meta"].pop(k, None)
    assert batch_env == cli_env
    assert [r["taskName"] for r in batch_env["data"]["list"]] == ["one", "two", API_KEY + " is mine"]


def test_all_without_a_client_is_a_client_config_error_and_sends_nothing(run, configured, sim):
    # A blank base URL falls back to the built-in one; a missing key is what no client can do without.
    message = "api key is empty, run auth login --api-key <key> first"
    assert run("config", "set", "api_key", "", env=configured).status == 0
    for words in (["task", "list"], ["task", "list", "--all"]):
        r = run(*words, env=dict(configured, QUOLL_API_KEY=""))
        assert (r.status, r.stdout) == (2, b""), r
        err = json.loads(r.stderr[r.stderr.index(b"{\n"):])
        assert err["error"]["code"] == "CLIENT_CONFIG_ERROR" and err["error"]["message"] == message
        assert err["error"]["hint"] == "请先配置 base_url 和 api key"
    assert sim.requests() == []


@pytest.mark.parametrize("failing", [1, 2], ids=["first-page", "later-page"])
def test_all_with_a_page_that_gets_no_answer_is_a_network_error(run, configured, sim, failing):
    answers = [{"path": TASK_LIST, "json": page([{"taskId": "a"}, {"taskId": "b"}], 6), "page": n}
               for n in (1, 2, 3)]
    answers[failing - 1] = {"path": TASK_LIST, "drop": True, "page": failing, "times": 0}
    sim.script(answers)
    r = run("task", "list", "--all", "--limit", "2", "--concurrency", "1", "--retry", "1", env=configured)
    assert (r.status, r.stdout) == (1, b""), r
    err = json.loads(r.stderr[r.stderr.index(b"{\n"):])  # after the retry diagnostics
    assert err["success"] is False and err["meta"]["command"] == "quoll task list"
    assert err["error"]["code"] == "NETWORK_ERROR" and err["error"]["retryable"] is True
    assert err["error"]["hint"] == "请检查网络连通性与重试配置"
    assert "/api/task/list" in err["error"]["message"]
    # The run ends at the page that got none (tried again): nothing is asked after it.
    asked = [json.loads(q["text"])["pageNum"] for q in sim.requests(TASK_LIST)]
    assert sorted(set(asked)) == list(range(1, failing + 1)), asked


def test_debug_logs_every_page_request(run, configured, sim):
    # Three full pages and the empty one a full last page leads to.
    sim.script([{"path": TASK_LIST, "json": page([{"taskId": str(2 * n + i)} for i in range(2 if n < 3 else 0)], 6),
                 "page": n + 1} for n in range(4)])
    r = run("--debug", "task", "list", "--all", "--limit", "2", "--concurrency", "2", "--quiet",
            env=configured)
    assert r.status == 0, r
    lines = [json.loads(line) for line in r.stderr.splitlines() if line.startswith(b"{")]
    logged = [line for line in lines if line.get("endpoint") == "/task/list"]
    assert len(logged) == 4 == len(sim.requests(TASK_LIST)), r.stderr
    assert [line["status"] for line in logged] == [200] * 4


def test_under_mcp_debug_logs_every_page_request_on_the_servers_stderr(quoll_bin, home, configured, sim):
    from mcp_client import McpProcess
    # Three full pages and the empty one a full last page leads to.
    sim.script([{"path": TASK_LIST, "json": page([{"taskId": str(2 * n + i)} for i in range(2 if n < 3 else 0)], 6),
                 "page": n + 1} for n in range(4)])
    s = McpProcess(quoll_bin, configured, home.path, "--debug", "mcp")
    s.initialize()
    result = s.call("task_list", {"all": True, "limit": 2})["result"]
    _, _, err = s.close()
    assert result["isError"] is False and len(result["structuredContent"]["data"]["list"]) == 6
    logged = [json.loads(line) for line in err.splitlines() if b'"endpoint":"/task/list"' in line]
    assert len(logged) == 4, err
