"""The call pipeline through `auth whoami`: success rules, failure envelopes,
exit statuses, retries, dry runs, and the key never showing anywhere."""
import json

import pytest

ME = "/api/user/me"


def env_of(r):
    return json.loads(r.stdout if r.status == 0 else r.stderr)


@pytest.mark.parametrize(
    "answer, status, data, error",
    [
        ({"status": 200, "json": {"success": True, "data": {"id": 1}}}, 0, {"id": 1}, None),
        ({"status": 200, "json": {"success": True}}, 0, {"success": True}, None),
        ({"status": 200, "json": {"data": None}}, 0, None, None),
        ({"status": 201, "raw": ""}, 0, {}, None),
        ({"status": 404, "json": {"code": 404, "msg": "not found"}}, 3, {"code": 404, "msg": "not found"},
         {"code": "404", "message": "not found", "retryable": False}),
        ({"status": 200, "json": {"success": False, "code": 500, "msg": "x"}}, 1,
         {"success": False, "code": 500, "msg": "x"}, {"code": "500", "message": "x", "retryable": True}),
        ({"status": 200, "json": {"success": False, "code": "E_BAD", "msg": "  ", "msgEn": " ", "detail": ""}}, 1,
         {"success": False, "code": "E_BAD", "msg": "  ", "msgEn": " ", "detail": ""},
         {"code": "E_BAD", "message": "request failed", "retryable": False}),
        ({"status": 200, "json": {"success": False, "code": 1000404, "msg": "任务不存在", "msgEn": "Task not found"}}, 3,
         {"success": False, "code": 1000404, "msg": "任务不存在", "msgEn": "Task not found"},
         {"code": "1000404", "message": "任务不存在", "message_en": "Task not found", "retryable": False}),
        ({"status": 200, "json": {"success": False, "code": 200.7, "msg": "odd"}}, 1,
         {"success": False, "code": 200.7, "msg": "odd"}, {"code": "200", "message": "odd", "retryable": False}),
        ({"status": 418, "json": {"success": True, "data": 5}}, 0, 5, None),
        ({"status": 200, "json": {"success": "yes", "code": None}}, 0, {"success": "yes", "code": None}, None),
        ({"status": 403, "json": {"code": None}}, 4, {"code": None},
         {"code": "<nil>", "message": "request failed", "retryable": False}),
    ],
)
def test_success_and_failure_rules(run, sim, configured, answer, status, data, error):
    sim.script(dict(answer, path=ME))
    r = run("auth", "whoami", env=configured)
    assert r.status == status, r.stderr
    doc = env_of(r)
    assert doc["success"] is (error is None)
    assert doc["data"] == data
    assert doc["error"] == error
    meta = doc["meta"]
    assert meta["command"] == "quoll auth whoami" and meta["endpoint"] == "/user/me"
    assert meta["method"] == "GET" and meta["profile"] == "e2e" and meta["retry_count"] == 1
    assert len(meta["trace_id"]) == 36
    (req,) = sim.requests()
    assert req["method"] == "GET" and req["path"] == ME
    assert (r.stdout == b"") is (error is not None)


def test_retries_then_success(run, sim, configured):
    sim.script({"path": ME, "status": 503, "raw": "", "times": 2})
    r = run("auth", "whoami", "--retry", "2", env=configured)
    assert r.status == 0
    meta = env_of(r)["meta"]
    assert meta["retry_count"] == 3 and meta["status"] == 200 and meta["duration_ms"] >= 2000
    reqs = sim.requests()
    assert len(reqs) == 3
    assert len({q["headers"]["x-trace-id"] for q in reqs}) == 1  # one trace id across attempts
    # A 5xx writes no diagnostic line.
    assert r.stderr == b""


def test_server_error_after_all_attempts(run, sim, configured):
    sim.script({"path": ME, "status": 502, "raw": "", "times": 0})
    r = run("auth", "whoami", "--retry", "1", env=configured)
    assert r.status == 1
    doc = env_of(r)
    assert doc["data"] == {} and doc["meta"]["retry_count"] == 2 and doc["meta"]["status"] == 502
    assert doc["error"] == {"code": "502", "message": "request failed", "retryable": True}


@pytest.mark.parametrize("answer", [
    {"status": 200, "json": [1, 2]},
    {"status": 200, "raw": "<html>"},
    {"status": 200, "raw": '{"a":1} x'},
])
def test_body_that_is_not_an_object(run, sim, configured, answer):
    sim.script(dict(answer, path=ME))
    r = run("auth", "whoami", env=configured)
    assert r.status == 1
    doc = env_of(r)
    assert doc["error"] == {"code": "NETWORK_ERROR", "message": "response is not valid JSON",
                            "hint": "请检查网络连通性与重试配置", "retryable": True}
    assert doc["meta"] == {"command": "quoll auth whoami", "profile": "e2e"}


def test_connection_refused_reports_network_error_with_diagnostics(run, home):
    env = dict(home.env, QUOLL_BASE_URL="http://127.0.0.1:9", QUOLL_API_KEY="k-secret-1")
    r = run("auth", "whoami", "--retry", "1", env=env)
    assert r.status == 1
    lines = r.stderr.decode().splitlines()
    assert lines[0].endswith(", Attempt 1") and lines[1].endswith(", Attempt 2")
    assert "ERROR" in lines[2]
    doc = json.loads("\n".join(lines[3:]))
    assert doc["error"]["code"] == "NETWORK_ERROR" and doc["error"]["retryable"] is True
    assert doc["error"]["message"].startswith("request failed: ")
    assert "http://127.0.0.1:9/api/user/me" in doc["error"]["message"]
    assert b"k-secret-1" not in r.stderr + r.stdout


@pytest.mark.parametrize(
    "env_extra, message",
    [
        ({"QUOLL_BASE_URL": "http://x", "QUOLL_API_KEY": ""}, "api key is empty, run auth login --api-key <key> first"),
    ],
)
def test_client_config_error(run, home, env_extra, message):
    r = run("auth", "whoami", env=dict(home.env, **env_extra))
    assert r.status == 2
    assert env_of(r)["error"] == {"code": "CLIENT_CONFIG_ERROR", "message": message,
                                  "hint": "请先配置 base_url 和 api key", "retryable": False}


@pytest.mark.parametrize("mode", [[], ["--human"], ["--quiet"]])
def test_dry_run_sends_nothing_needs_no_key(run, sim, home, mode):
    r = run("auth", "whoami", "--dry-run", *mode, env=dict(home.env, QUOLL_BASE_URL=sim.url))
    assert r.status == 10 and r.stderr == b""
    preview = {"action": "quoll auth whoami", "body": None, "dry_run": True, "endpoint": "/user/me",
               "method": "GET", "query": None}
    out = r.stdout.decode()
    if mode == ["--human"]:
        assert out.startswith("OK\n") and json.loads(out[3:]) == preview
    elif mode == ["--quiet"]:
        assert json.loads(out) == preview
    else:
        assert json.loads(out) == {"success": True, "data": preview,
                                   "meta": {"command": "quoll auth whoami", "profile": "prod"}, "error": None}
    assert sim.requests() == []


def test_headers_sent(run, sim, configured):
    r = run("auth", "whoami", env=configured)
    assert r.status == 0
    (req,) = sim.requests()
    h = req["headers"]
    assert h["x-api-key"] == sim.api_key
    assert h["user-agent"] == "velmora-cli/dev"
    assert h["accept"] == "application/json"
    assert "content-type" not in h
    assert env_of(r)["meta"]["trace_id"] == h["x-trace-id"]


def test_request_id_header(run, sim, configured):
    sim.script({"path": ME, "status": 200, "json": {"success": True}, "headers": {"X-Request-Id": " ", "Request-Id": "r-7"}})
    assert env_of(run("auth", "whoami", env=configured))["meta"]["request_id"] == "r-7"


def test_debug_and_log_file_lines(run, sim, configured, tmp_path):
    log = tmp_path / "q.log"
    log.write_text('{"earlier":true}\n')
    r = run("auth", "whoami", "--debug", "--log-file", str(log), env=configured)
    assert r.status == 0
    err_lines = r.stderr.decode().splitlines()
    file_lines = log.read_text().splitlines()
    assert file_lines[0] == '{"earlier":true}' and file_lines[1:] == err_lines and len(err_lines) == 1
    line = json.loads(err_lines[0])
    assert list(line) == sorted(line) == ["duration_ms", "endpoint", "level", "method", "request_id",
                                          "retry_count", "status", "time", "trace_id"]
    assert line["level"] == "info" and line["endpoint"] == "/user/me" and line["status"] == 200
    assert sim.api_key.encode() not in r.stderr + log.read_bytes()
