"""What crosses the wire through the real binary: TLS trust, redirects, cookies,
gzip and broken responses."""
import json

import pytest

ME = "/api/user/me"


def doc(r):
    """The envelope; on failure it follows the HTTP layer's diagnostic lines."""
    if r.status == 0:
        return json.loads(r.stdout)
    text = r.stderr.decode()
    return json.loads(text[text.index("{\n"):])


def https_env(home, tls_sim, **extra):
    return dict(home.env, QUOLL_BASE_URL=tls_sim.url, QUOLL_API_KEY=tls_sim.api_key, **extra)


def test_https_verifies_against_the_given_authority(run, home, tls_sim):
    r = run("auth", "whoami", env=https_env(home, tls_sim, SSL_CERT_FILE=tls_sim.ca_file))
    assert r.status == 0, r.stderr
    assert doc(r)["meta"]["status"] == 200

    # The throwaway authority is not among the system's: verification fails.
    tls_sim.reset()
    r = run("auth", "whoami", "--retry", "1", env=https_env(home, tls_sim))
    assert r.status == 1
    err = doc(r)["error"]
    assert err["code"] == "NETWORK_ERROR" and "certificate" in err["message"].lower()
    assert tls_sim.requests() == []
    assert b", Attempt 1\n" in r.stderr and b"Attempt 2" not in r.stderr  # refused: not retried


def test_redirect_chain_keeps_key_on_same_host_and_drops_it_elsewhere(run, sim, configured):
    sim.script(
        {"path": ME, "redirect": {"status": 302, "location": sim.url + "/api/hop"},
         "headers": {"Set-Cookie": "sid=abc; Path=/"}},
        {"path": "/api/hop", "redirect": {"status": 302, "location": sim.alt_url + "/api/other"}},
        {"path": "/api/other", "status": 200, "json": {"success": True, "data": "moved"}},
    )
    r = run("auth", "whoami", env=configured)
    assert (r.status, doc(r)["data"]) == (0, "moved")
    first, hop, other = sim.requests()
    assert first["headers"]["x-api-key"] == hop["headers"]["x-api-key"] == sim.api_key
    assert hop["headers"]["cookie"] == "sid=abc"
    assert "x-api-key" not in other["headers"] and "cookie" not in other["headers"]
    assert other["headers"]["x-trace-id"] == first["headers"]["x-trace-id"]


@pytest.mark.parametrize("code, method, body", [(303, "GET", b""), (307, "POST", b'{"pageNum":1,"pageSize":50,"page_num":1,"page_size":50}')])
def test_redirect_method_rules(run, sim, configured, code, method, body):
    sim.script({"path": "/api/project/list", "redirect": {"status": code, "location": sim.url + "/api/moved"}},
               {"path": "/api/moved", "status": 200, "json": {"success": True}})
    assert run("project", "list", env=configured).status == 0
    moved = sim.requests()[-1]
    assert (moved["method"], moved["body"]) == (method, body)


def test_same_host_redirect_keeps_key_and_cookie(run, sim, configured):
    sim.script(
        {"path": ME, "redirect": {"status": 307, "location": sim.url + "/api/next"},
         "headers": {"Set-Cookie": "sid=xyz; Path=/"}},
        {"path": "/api/next", "status": 200, "json": {"success": True, "data": 1}},
    )
    r = run("auth", "whoami", env=configured)
    assert (r.status, doc(r)["data"]) == (0, 1)
    last = sim.requests()[-1]
    assert last["headers"]["x-api-key"] == sim.api_key
    assert last["headers"]["cookie"] == "sid=xyz"


def test_redirect_loop_is_a_network_error(run, sim, configured):
    sim.script({"path": ME, "redirect": {"status": 302, "location": sim.url + ME}, "times": 0})
    r = run("auth", "whoami", "--retry", "1", env=configured)
    assert r.status == 1
    assert doc(r)["error"]["code"] == "NETWORK_ERROR"
    assert len(sim.requests()) == 10  # one chain of ten requests: a loop is not retried
    lines = r.stderr.decode().splitlines()
    assert lines[0].endswith("stopped after 10 redirects, Attempt 1") and "[ERROR]" in lines[1]


@pytest.mark.parametrize(
    "answer, code, status",
    [
        ({"status": 200, "json": {"success": True, "data": "zipped"}, "gzip": True}, None, 0),
        ({"status": 200, "raw": '{"success":true}', "bad_gzip": True}, "NETWORK_ERROR", 1),
        ({"status": 200, "json": {"success": True, "data": "x" * 1000}, "reset_mid_body": True}, "NETWORK_ERROR", 1),
        ({"drop": True}, "NETWORK_ERROR", 1),
    ],
)
def test_broken_and_encoded_bodies(run, sim, configured, answer, code, status):
    sim.script(dict(answer, path=ME, times=0))
    r = run("auth", "whoami", "--retry", "1", env=configured)
    assert r.status == status
    if code:
        assert doc(r)["error"]["code"] == code
    else:
        assert doc(r)["data"] == "zipped"
        assert "gzip" in sim.requests()[-1]["headers"]["accept-encoding"]


def test_timeout_is_retried_and_reported(run, sim, configured):
    sim.script({"path": ME, "delay": 3, "status": 200, "json": {"success": True}, "times": 0})
    r = run("auth", "whoami", "--timeout", "300ms", "--retry", "1", env=configured)
    assert r.status == 1
    lines = r.stderr.decode().splitlines()
    assert lines[0].endswith(", Attempt 1") and lines[1].endswith(", Attempt 2")
    assert json.loads("\n".join(lines[3:]))["error"]["code"] == "NETWORK_ERROR"


def test_large_response_is_rendered_whole(run, sim, configured):
    size = 100 * 1024 * 1024
    sim.script({"path": ME, "huge": size})
    r = run("auth", "whoami", "--quiet", env=configured, timeout=120)
    assert r.status == 0, r.stderr[-500:]
    text = json.loads(r.stdout)
    assert isinstance(text, str) and len(text.encode()) == size
