"""task data download --output: the file behind the link, resumed after a
dropped connection, checked before it takes the file's name."""
import hashlib
import json
import os
import re

from test_terminal import on_terminal

SIZE = 300000


def serve(sim, drop_at=None, host=None, digest=True, task="task_0001", name="export.zip"):
    want = {"name": name, "size": SIZE, "task": task, "digest": digest}
    if drop_at is not None:
        want["drop_at"] = drop_at
    if host:
        want["host"] = host
    return sim._control("POST", "/__sim/files", want)


def file_requests(sim, name="export.zip"):
    return [q for q in sim.requests() if q["path"].startswith("/files/" + name)]


def download(run, env, out, *more):
    return run("task", "data", "download", "--task-id", "task_0001", "--output", out, *more, env=env)


def test_a_dropped_download_resumes_and_is_checked(run, configured, sim, home):
    link = serve(sim, drop_at=0.5)
    out = os.path.join(home.path, "export.zip")
    r = download(run, configured, out)
    assert r.status == 1, r
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "NETWORK_ERROR" and err["hint"].startswith("run the same command again to resume")
    assert not os.path.exists(out)  # nothing under the file's name while incomplete
    kept = os.path.getsize(out + ".part")
    assert kept == SIZE // 2
    assert "range" not in file_requests(sim)[0]["headers"]

    r = download(run, configured, out)
    assert r.status == 0, r
    assert file_requests(sim)[-1]["headers"]["range"] == "bytes=%d-" % kept
    with open(out, "rb") as f:
        got = hashlib.sha256(f.read()).hexdigest()
    assert got == link["sha256"] and not os.path.exists(out + ".part")
    data = json.loads(r.stdout)["data"]
    assert (data["file"], data["size"], data["resumed_from"], data["sha256"]) == (out, SIZE, kept, got)
    assert r.stderr == b""

    # An existing file stays unless --force.
    r = download(run, configured, out)
    assert r.status == 5 and json.loads(r.stderr)["error"]["code"] == "ALREADY_EXISTS"
    r = download(run, configured, out, "--force")
    assert r.status == 0 and "range" not in file_requests(sim)[-1]["headers"]


def test_the_key_stays_with_the_platform_origin(run, configured, sim, home):
    serve(sim, host="localhost")  # another host: another origin
    r = download(run, configured, os.path.join(home.path, "a.zip"))
    assert r.status == 0, r
    [q] = file_requests(sim)
    assert "x-api-key" not in q["headers"] and "cookie" not in q["headers"]
    assert q["headers"]["host"].startswith("localhost:")
    serve(sim)  # the base URL's own origin
    assert download(run, configured, os.path.join(home.path, "b.zip")).status == 0
    assert file_requests(sim)[-1]["headers"]["x-api-key"] == sim.api_key


def test_bad_links_and_digests_leave_no_file(run, configured, sim, home):
    out = os.path.join(home.path, "x.zip")
    link = serve(sim)
    for data, code in [({"downloadUrl": "file:///etc/passwd"}, "UNEXPECTED_RESPONSE"),
                       ({"fileName": "x"}, "UNEXPECTED_RESPONSE"),
                       (dict(link, sha256="0" * 64), "UNEXPECTED_RESPONSE"),
                       (dict(link, fileSize=SIZE + 1), "NETWORK_ERROR")]:
        sim.script({"path": "/api/task/data/download/task_0001", "json": {"success": True, "data": data}})
        r = download(run, configured, out)
        assert r.status == 1 and json.loads(r.stderr)["error"]["code"] == code, (data, r)
        assert not os.path.exists(out)
        if os.path.exists(out + ".part"):
            os.unlink(out + ".part")
    # Without --output: the link as before, nothing fetched.
    sim.requests()
    r = run("task", "data", "download", "--task-id", "task_0001", env=configured)
    assert json.loads(r.stdout)["data"]["downloadUrl"] == link["downloadUrl"]


def test_progress_at_a_terminal_only(quoll_bin, run, configured, sim, home):
    serve(sim)
    out = os.path.join(home.path, "p.zip")
    argv = [quoll_bin, "task", "data", "download", "--task-id", "task_0001", "--output", out]
    status, screen, stdout, _ = on_terminal(argv, configured, home.path, streams=("stderr",))
    assert status == 0, screen
    shown = [m.group(1) for m in re.finditer(rb"\r(?:\x1b\[2m)?([^\r\n\x1b]+)(?:\x1b\[0m)?\x1b\[K", screen)]
    assert shown and all(re.fullmatch(rb"downloading p\.zip \xc2\xb7 [0-9.]+ (B|KiB) of 293\.0 KiB \xc2\xb7 \d+%",
                                      s) for s in shown), shown
    assert shown[-1].endswith(b"100%") and screen.endswith(b"\r\x1b[K")
    assert json.loads(stdout)["data"]["size"] == SIZE


def test_ctrl_c_leaves_the_part_for_the_next_run(quoll_bin, run, configured, sim, home):
    import signal
    import subprocess
    import time
    sim._control("POST", "/__sim/files", {"name": "slow.zip", "size": SIZE, "task": "task_0001",
                                          "stall_at": 0.5, "stall": 20})
    out = os.path.join(home.path, "slow.zip")
    proc = subprocess.Popen([quoll_bin, "task", "data", "download", "--task-id", "task_0001", "--output", out],
                            env=configured, cwd=home.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not (os.path.exists(out + ".part")
                                               and os.path.getsize(out + ".part") >= SIZE // 2):
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    status = proc.wait(timeout=10)
    assert status == 130 and proc.stdout.read() == b""
    assert not os.path.exists(out) and os.path.getsize(out + ".part") == SIZE // 2
    sim._control("POST", "/__sim/files", {"name": "slow.zip", "size": SIZE, "task": "task_0001"})
    r = download(run, configured, out)
    assert r.status == 0 and json.loads(r.stdout)["data"]["resumed_from"] == SIZE // 2


def test_agents_get_the_link_not_a_file_writer(run, home, quoll_bin):
    from mcp_client import McpProcess
    mcp = McpProcess(quoll_bin, home.env, home.path, "mcp", "--toolsets", "all")
    mcp.initialize()
    tools = {t["name"]: t for t in mcp.request("tools/list")["result"]["tools"]}
    mcp.close()
    props = tools["task_data_download"]["inputSchema"]["properties"]
    assert "task_id" in props and "output" not in props and "force" not in props


BIG = 1000000
BLOB = bytes((i * 7 + i // 251) & 0xFF for i in range(BIG))


def from_peer(sim, answer, **link):
    """A file server of the test's own (answer(handler) writes raw bytes) behind the next link."""
    from test_hostile import Peer
    peer = Peer(answer)
    sim.script({"path": "/api/task/data/download/task_0001",
                "json": {"success": True, "data": dict({"downloadUrl": peer.url + "/f.bin"}, **link)}})
    return peer


def raw(handler, head, body):
    handler.close_connection = True
    handler.wfile.write(head.encode() + b"\r\n\r\n" + body)
    handler.wfile.flush()


def test_a_resume_takes_only_the_rest_it_asked_for(run, configured, sim, home):
    out = os.path.join(home.path, "f.bin")
    half = BIG // 2
    whole = "HTTP/1.1 206 Partial Content\r\nContent-Length: %d\r\nContent-Range: bytes %s"
    cases = [
        # (Content-Range, body, link fields, status, what the part holds after)
        ("%d-%d/%d" % (0, half - 1, BIG), BLOB[:half], {}, 1, BLOB[:half]),  # the start again
        ("%d-%d/%d" % (half // 2, BIG - 1, BIG), BLOB[half // 2:], {}, 1, BLOB[:half]),
        ("%d-%d/%d" % (half, BIG - 1, 2 * BIG), BLOB[half:], {"fileSize": BIG}, 1, BLOB[:half]),
        ("garbage", BLOB[half:], {}, 1, BLOB[:half]),
        ("%d-%d/%d" % (0, BIG - 1, BIG), BLOB, {}, 0, None),  # the whole file: taken from 0
    ]
    for cr, body, link, status, part in cases:
        with open(out + ".part", "wb") as f:
            f.write(BLOB[:half])
        peer = from_peer(sim, lambda h, cr=cr, body=body: raw(h, whole % (len(body), cr), body), **link)
        r = download(run, configured, out)
        peer.close()
        assert peer.requests[0][2]["range"] == "bytes=%d-" % half
        assert r.status == status, (cr, r)
        if part is None:
            with open(out, "rb") as f:
                assert f.read() == BLOB
            assert json.loads(r.stdout)["data"]["resumed_from"] == 0
            os.unlink(out)
        else:
            assert not os.path.exists(out), cr
            with open(out + ".part", "rb") as f:
                assert f.read() == part, cr


def test_a_body_ended_only_by_a_close_is_not_taken_as_whole(run, configured, sim, home):
    out = os.path.join(home.path, "c.bin")
    peer = from_peer(sim, lambda h: raw(h, "HTTP/1.1 200 OK\r\nConnection: close", BLOB[:BIG // 2]))
    r = download(run, configured, out)
    peer.close()
    assert r.status == 1 and json.loads(r.stderr)["error"]["code"] == "UNEXPECTED_RESPONSE", r
    assert not os.path.exists(out) and os.path.getsize(out + ".part") == BIG // 2
    os.unlink(out + ".part")
    # Chunks mark the end: the same body sent so is whole; so is one the digest vouches for.
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (BIG // 2, BLOB[:BIG // 2])
    peer = from_peer(sim, lambda h: raw(h, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", chunked))
    r = download(run, configured, out)
    peer.close()
    assert r.status == 0 and os.path.getsize(out) == BIG // 2, r
    os.unlink(out)
    peer = from_peer(sim, lambda h: raw(h, "HTTP/1.1 200 OK\r\nConnection: close", BLOB[:BIG // 2]),
                     sha256=hashlib.sha256(BLOB[:BIG // 2]).hexdigest())
    r = download(run, configured, out)
    peer.close()
    assert r.status == 0 and os.path.getsize(out) == BIG // 2, r


def test_the_part_is_this_runs_own_regular_file(run, configured, sim, home):
    import fcntl
    link = serve(sim)
    out = os.path.join(home.path, "l.zip")
    # Another run holds the part: this one refuses and touches nothing.
    with open(out + ".part", "wb") as f:
        f.write(b"x" * 1000)
        fcntl.flock(f.fileno(), fcntl.LOCK_EX)
        r = download(run, configured, out)
    assert r.status == 5 and json.loads(r.stderr)["error"]["code"] == "CONFLICT", r
    assert os.path.getsize(out + ".part") == 1000 and not file_requests(sim)
    os.unlink(out + ".part")

    victim = os.path.join(home.path, "victim")
    with open(victim, "wb") as f:
        f.write(b"keep")
    for make in (lambda p: os.symlink(victim, p), os.mkfifo):
        make(out + ".part")
        r = download(run, configured, out)
        assert r.status == 2 and json.loads(r.stderr)["error"]["code"] == "INVALID_ARGUMENT", r
        assert not os.path.lexists(out) and not file_requests(sim)
        os.unlink(out + ".part")
    with open(victim, "rb") as f:
        assert f.read() == b"keep"

    # A dangling link under FILE's name is there: refused before anything is fetched.
    os.symlink(os.path.join(home.path, "nowhere"), out)
    r = download(run, configured, out)
    assert r.status == 5 and json.loads(r.stderr)["error"]["code"] == "ALREADY_EXISTS", r
    assert not file_requests(sim) and not os.path.lexists(out + ".part")
    # --force replaces the link itself, never what it points at.
    os.unlink(out)
    os.symlink(victim, out)
    r = download(run, configured, out, "--force")
    assert r.status == 0 and not os.path.islink(out) and os.path.getsize(out) == SIZE, r
    with open(victim, "rb") as f:
        assert f.read() == b"keep"
    assert link["sha256"] == hashlib.sha256(open(out, "rb").read()).hexdigest()


def test_a_name_at_the_length_limit_downloads_and_resumes_through_a_shorter_part(run, configured, sim, home):
    """The part of a name of 251..255 bytes cannot be FILE.part; it keeps a prefix
    of the name, and the next run finds it again to resume."""
    link = serve(sim, drop_at=0.5)
    for name in ("b" * 255, "é" * 127):  # two-byte characters: the prefix is not cut inside one
        out = os.path.join(home.path, name)
        r = download(run, configured, out)
        assert r.status == 1, r
        parts = [p for p in os.listdir(home.path) if p.endswith(".part")]
        assert len(parts) == 1 and len(parts[0].encode()) <= 255, parts
        parts[0].encode().decode("utf-8")  # whole characters only
        kept = os.path.getsize(os.path.join(home.path, parts[0]))
        assert kept == SIZE // 2 and not os.path.exists(out)
        r = download(run, configured, out)
        assert r.status == 0, r
        assert file_requests(sim)[-1]["headers"]["range"] == "bytes=%d-" % kept
        with open(out, "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == link["sha256"]
        assert not [p for p in os.listdir(home.path) if p.endswith(".part")]
        link = serve(sim, drop_at=0.5)
