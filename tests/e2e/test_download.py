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
