"""The platform simulator itself: exact recording, scripted answers and faults,
auth, and the task life cycle that the command tests rely on."""

import gzip
import http.client
import json
import socket
import ssl
import time
import urllib.error
import urllib.request

import pytest

from conftest import API_KEY, SENTINEL_KEY, no_proxy_opener


def conn(sim, timeout=10):
    host = sim.url.split("://", 1)[1].rsplit(":", 1)[0]
    if sim.scheme == "https":
        ctx = ssl.create_default_context(cafile=sim.ca_file)
        return http.client.HTTPSConnection(host, sim.port, timeout=timeout, context=ctx)
    return http.client.HTTPConnection(host, sim.port, timeout=timeout)


def call(sim, method, path, body=None, headers=None, key=API_KEY):
    """One exchange; returns (status, headers, raw body bytes)."""
    c = conn(sim)
    h = {"X-Api-Key": key} if key else {}
    h.update(headers or {})
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    c.request(method, path, body=data, headers=h)
    r = c.getresponse()
    out = (r.status, r.headers, r.read())
    c.close()
    return out


def api(sim, method, path, body=None):
    status, _, raw = call(sim, method, path, body)
    assert status == 200, raw
    return json.loads(raw)


def test_records_raw_request_exactly(sim):
    body = b'{"b":1,"a":"\xe4\xb8\xad"}\xff'
    head = (
        "POST /api/task/list?z=1&a=%%20b+c&a=2 HTTP/1.1\r\n"
        "Host: 127.0.0.1:%d\r\nX-Trace-Id: t-1\r\nx-api-key: %s\r\nAccept: application/json\r\n"
        "X-Dup: one\r\nX-Dup: two\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (sim.port, API_KEY, len(body))
    )
    with socket.create_connection(("127.0.0.1", sim.port), timeout=10) as s:
        s.sendall(head.encode() + body)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200 ")
    (req,) = sim.requests()
    assert req.method == "POST"
    assert req.path == "/api/task/list?z=1&a=%20b+c&a=2"
    assert req.path_only == "/api/task/list" and req.query == "z=1&a=%20b+c&a=2"
    assert req.headers.items() == [
        ("Host", "127.0.0.1:%d" % sim.port), ("X-Trace-Id", "t-1"), ("x-api-key", API_KEY),
        ("Accept", "application/json"), ("X-Dup", "one"), ("X-Dup", "two"),
        ("Content-Length", str(len(body))), ("Connection", "close"),
    ]
    assert req.headers["X-API-KEY"] == API_KEY and req.headers.get_all("x-dup") == ["one", "two"]
    assert req.body == body
    assert not req.scripted


def test_auth_and_request_ids(sim):
    for key in (None, "wrong", API_KEY + " "):
        status, headers, raw = call(sim, "GET", "/api/user/me", key=key)
        assert status == 401
        assert json.loads(raw) == {"success": False, "code": 401, "msg": "未授权", "msgEn": "Unauthorized"}
    status, _, raw = call(sim, "GET", "/qz/storage/list?folderPath=", key=None)
    assert status == 401
    names = []
    for key in (API_KEY, SENTINEL_KEY):
        status, headers, raw = call(sim, "GET", "/api/user/me", key=key)
        assert status == 200 and headers["X-Request-Id"] == "req-%d" % (len(sim.requests()))
        doc = json.loads(raw)
        assert doc["success"] is True and key.encode() not in raw
        names.append(doc["data"]["userName"])
    assert names[0] != names[1]
    assert call(sim, "GET", "/api/no/such/endpoint")[0] == 404
    assert call(sim, "POST", "/api/user/me")[0] == 405


def test_scripted_answers(sim):
    sim.script(
        {"path": "/api/user/me", "status": 503, "raw": "busy", "times": 2},
        {"path": "*", "method": "POST", "status": 200, "json": [1, "two"], "gzip": True,
         "headers": {"Set-Cookie": ["sid=abc; Path=/", "lang=zh; Path=/"], "X-Request-Id": None, "Request-Id": "rid-7"}},
        {"path": "/api/task/info/a/b", "status": 204},
        {"path": "/api/project/list", "status": 200, "raw": "{not json", "bad_gzip": True, "delay": 0.3},
    )
    assert call(sim, "GET", "/api/user/me")[::2] == (503, b"busy")
    assert call(sim, "GET", "/api/user/me")[::2] == (503, b"busy")
    assert call(sim, "GET", "/api/user/me")[0] == 200  # both uses consumed: normal behaviour again

    status, headers, raw = call(sim, "POST", "/api/task/list", {})
    assert status == 200 and headers["Content-Encoding"] == "gzip"
    assert json.loads(gzip.decompress(raw)) == [1, "two"]
    assert headers.get_all("Set-Cookie") == ["sid=abc; Path=/", "lang=zh; Path=/"]
    assert headers["Request-Id"] == "rid-7" and "X-Request-Id" not in headers

    status, headers, raw = call(sim, "GET", "/api/task/info/a/b")
    assert (status, raw, headers["Content-Length"]) == (204, b"", "0")

    started = time.monotonic()
    status, headers, raw = call(sim, "POST", "/api/project/list", {})
    assert time.monotonic() - started >= 0.3
    assert headers["Content-Encoding"] == "gzip" and raw == b"{not json"

    assert [r.scripted for r in sim.requests()] == [True, True, False, True, True, True]


def test_scripted_faults_drop_and_cut_body(sim):
    sim.script({"path": "/api/user/me", "drop": True},
               {"path": "/api/user/me", "json": {"success": True, "data": "x" * 1000}, "reset_mid_body": True})
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        call(sim, "GET", "/api/user/me")
    with pytest.raises(http.client.IncompleteRead):
        call(sim, "GET", "/api/user/me")
    assert call(sim, "GET", "/api/user/me")[0] == 200
    assert len(sim.requests("/api/user/me")) == 3


def test_redirect_to_other_host_name(sim):
    sim.script({"path": "/api/user/me", "redirect": {"status": 307, "location": sim.alt_url + "/api/moved"}},
               {"path": "/api/moved", "json": {"success": True, "data": "here"}})
    status, headers, _ = call(sim, "GET", "/api/user/me")
    assert status == 307 and headers["Location"] == "http://localhost:%d/api/moved" % sim.port
    with no_proxy_opener().open(sim.url + "/api/moved", timeout=10) as r:
        assert json.loads(r.read())["data"] == "here"
    moved = sim.requests("/api/moved")[0]
    assert moved.headers["Host"] == "127.0.0.1:%d" % sim.port


def test_huge_bodies_stream(sim):
    sim.script({"path": "/api/task/console/log", "huge": 3_000_001},
               {"path": "/api/task/list", "huge_items": 4500, "gzip": True})
    status, headers, raw = call(sim, "POST", "/api/task/console/log", {})
    doc = json.loads(raw)
    assert int(headers["Content-Length"]) == len(raw)
    assert len(doc["data"].encode()) == 3_000_001 and doc["data"].startswith("step 0000010: reward=")
    assert doc["data"].count("\n") > 50_000
    status, headers, raw = call(sim, "POST", "/api/task/list", {})
    assert headers["Transfer-Encoding"] == "chunked"
    data = json.loads(gzip.decompress(raw))["data"]
    assert data["total"] == 4500 and len(data["list"]) == 4500 and data["list"][-1]["taskId"] == "task_0004500"


def test_script_rejects_typos_and_survives_garbage(sim):
    with pytest.raises(AssertionError, match="unknown keys"):
        sim.script({"path": "/api/user/me", "statuss": 500})
    with socket.create_connection(("127.0.0.1", sim.port), timeout=10) as s:
        s.sendall(b"\x00\x01garbage\r\n\r\n")
        s.recv(1000)
    with socket.create_connection(("127.0.0.1", sim.port), timeout=10) as s:
        s.sendall(b"POST /api/task/list HTTP/1.1\r\nContent-Length: nope\r\n\r\n")
        assert s.recv(1000).startswith(b"HTTP/1.1 400")
    assert call(sim, "GET", "/api/user/me")[0] == 200


def test_task_life_cycle_and_business_errors(sim):
    def info(tid):
        return api(sim, "GET", "/api/task/info/" + tid)

    assert info("task_0003")["data"]["taskStatus"] == 1
    assert api(sim, "POST", "/api/task/run", {"task_id": "task_0003"})["data"]["taskStatus"] == 2
    assert info("task_0003")["data"]["taskStatus"] == 2
    assert info("task%5F0003")["data"]["taskStatus"] == 3  # ids are percent-decoded
    assert api(sim, "POST", "/api/task/run", {"taskId": "task_0003"}) == {
        "success": False, "code": 1000409, "msg": "任务已在运行中", "msgEn": "Task is already running"}

    logs = [api(sim, "POST", "/api/task/console/log", {"task_id": "task_0003"})["data"]["content"] for _ in range(3)]
    assert logs[0] and logs[1].startswith(logs[0]) and logs[2].startswith(logs[1]) and len(logs[2]) > len(logs[1])
    assert "step 60: reward=" in logs[2]

    for _ in range(20):
        if info("task_0003")["data"]["taskStatus"] == 5:
            break
    assert info("task_0003")["data"]["taskStatus"] == 5

    assert api(sim, "POST", "/api/task/stop", {"task_id": "task_0002"})["data"]["taskStatus"] == 7
    assert api(sim, "POST", "/api/task/stop", {"task_id": "task_0002"})["msgEn"] == "Task is already stopped"

    missing = info("a%2Fb")
    assert (missing["success"], missing["code"], missing["msgEn"]) == (False, 1000404, "Task not found")
    assert info("")["msgEn"] == "Parameter taskId is required"
    bad = api(sim, "POST", "/api/task/create", {"taskBaseInfo": {"projectId": "PRO_0001"}})
    assert (bad["code"], bad["msgEn"]) == (1000400, "Parameter taskName is required")
    gone = api(sim, "GET", "/api/project/info/PRO_9999")
    assert (gone["code"], gone["msgEn"]) == (1000404, "Project not found")


def test_reset_restores_seed_data(sim):
    created = api(sim, "POST", "/api/project/create", {"projectName": "tmp-proj"})["data"]
    assert created["projectId"] == "PRO_0003"
    sim.script({"path": "*", "status": 500, "times": 0})
    sim.reset()
    assert sim.requests() == [] and sim.pending_scripts() == []
    listed = api(sim, "POST", "/api/project/list", {"pageNum": 1, "pageSize": 50})["data"]
    assert listed["total"] == 2 and "tmp-proj" not in json.dumps(listed)


def test_catalogues_and_chart_sampling(sim):
    goods = api(sim, "GET", "/api/task/goods/list-by-category?goodsBackCategory=4&pageNum=1&pageSize=2")["data"]
    assert goods["total"] == 3 and len(goods["list"]) == 2 and goods["list"][0]["price"] > 0
    assert api(sim, "GET", "/api/task/goods/list-by-category?goodsBackCategory=5")["code"] == 1000400
    versions = api(sim, "GET", "/api/task/getImageVersion?imageId=BJX00000001")["data"]
    assert [v["imageVersion"] for v in versions] == ["V0000001", "V0000002", "V0000003"]
    listing = api(sim, "GET", "/qz/storage/list?folderPath=personal%2Fcheckpoints")["data"]
    assert [e["name"] for e in listing["list"]] == ["model_1000.pt", "model_2000.pt", "model_3000.pt"]
    series = api(sim, "POST", "/api/task/data/info", {"task_id": "task_0001", "data_key": "Train/mean_reward",
                                                     "sampling_mode": "precise", "max_data_points": 7})["data"]
    assert series["total"] == 301 and len(series["points"]) == 7
    assert series["points"][0]["step"] == 0 and series["points"][-1]["step"] == 3000
    assert set(series["points"][0]) == {"time", "step", "value"}
    cut = api(sim, "POST", "/api/task/data/info", {"task_id": "task_0001", "data_key": "Train/mean_reward",
                                                  "end_time": "2026-03-19 09:01:00"})["data"]
    assert [p["step"] for p in cut["points"]] == [0, 10, 20, 30, 40]


def test_tls(tls_sim):
    trusted = no_proxy_opener(ssl.create_default_context(cafile=tls_sim.ca_file))
    with trusted.open(urllib.request.Request(tls_sim.url + "/api/user/me", headers={"X-Api-Key": API_KEY}),
                      timeout=10) as r:
        assert json.loads(r.read())["success"] is True
    with pytest.raises(urllib.error.URLError):
        no_proxy_opener(ssl.create_default_context()).open(tls_sim.url + "/api/user/me", timeout=10)
    assert tls_sim.url.startswith("https://127.0.0.1:") and len(tls_sim.requests("/api/user/me")) >= 1
