"""Local state under real use: parallel writers, invalid files, special files,
killed saves, keys that must not travel, closed or full standard streams."""

import glob
import json
import os
import random
import signal
import stat
import subprocess
import threading
import time

import pytest

from conftest import SENTINEL_KEY


def spawn(quoll_bin, home, *args, env=None, **kw):
    return subprocess.Popen([quoll_bin, *args], env=env or home.env, cwd=home.path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def config_files(home):
    """Every file under the config folder with its bytes."""
    out = {}
    for path in glob.glob(os.path.join(home.config_dir, "**"), recursive=True) + \
            glob.glob(os.path.join(home.config_dir, ".*")):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[path] = f.read()
    return out


# ----- serialised saves -------------------------------------------------------


def test_parallel_writers_lose_nothing(quoll_bin, home, run, no_bus):
    run("config", "profile", "list")
    env = dict(home.env, **no_bus)
    results = []

    def writer(n):
        for i in range(5):
            if n % 2:
                args = ("config", "profile", "set", "p%dx%d" % (n, i), "--base-url", "https://h/%d/%d" % (n, i))
            else:  # the keyring is unreachable, so the key lands in the file
                args = ("--profile", "p%dx%d" % (n, i), "auth", "login", "--api-key", "k%d-%d" % (n, i))
            p = spawn(quoll_bin, home, *args, env=env)
            out, err = p.communicate(timeout=60)
            results.append((args, p.returncode, err))

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r for r in results if r[1] != 0] == []
    text = home.read_config()
    for n in range(8):
        for i in range(5):
            assert "    p%dx%d:\n" % (n, i) in text
            want = ("base_url: https://h/%d/%d\n" if n % 2 else "api_key: k%d-%d\n") % (n, i)
            assert want in text
    assert sorted(os.listdir(home.config_dir)) == ["config.yaml", "config.yaml.lock"]


# ----- a conforming reader ----------------------------------------------------


@pytest.mark.parametrize("content", [
    # The quote swallowed the second profile; the next save dropped it.
    'current: prod\nprofiles:\n    prod:\n        api_key: "k1\n    dev:\n        base_url: https://dev\n',
    # This used to invent a profile "x".
    "profiles:\n    prod:\n        api_key: |\n            line\n       x: 1\n",
])
def test_invalid_yaml_is_refused_and_never_rewritten(run, home, content):
    os.makedirs(home.config_dir, exist_ok=True)
    with open(home.config_path, "w") as f:
        f.write(content)
    for args in (("config", "set", "retry", "5"), ("config", "profile", "list")):
        r = run(*args)
        assert r.status == 1 and r.stdout == b""
        assert r.err.startswith("read config failed: yaml: line ") and ", column " in r.err
    assert home.read_config() == content


def test_merge_keys_are_read_and_survive_a_save(run, home):
    os.makedirs(home.config_dir, exist_ok=True)
    with open(home.config_path, "w") as f:
        f.write("current: dev\nprofiles:\n    base: &base {base_url: https://b, retry: 7}\n"
                "    dev: {<<: *base, timeout: 10s}\n")
    assert run("config", "get", "base_url").json()["data"]["value"] == "https://b"
    assert run("config", "set", "concurrency", "2").status == 0
    text = home.read_config()
    assert ("    dev:\n        base_url: https://b\n        api_key: \"\"\n        timeout: 10s\n"
            "        retry: 7\n        concurrency: 2\n") in text


# ----- only valid text goes in ------------------------------------------------


@pytest.mark.parametrize("args", [
    ("config", "set", "base_url", b"https://h/\xff"),
    ("config", "set", "timeout", b"\xc3("),
    ("config", "set", "api_key", "k1\r\nX-Injected: yes"),
    ("config", "set", "api_key", "k\x1bx"),
    ("config", "profile", "set", "dev", "--api-key", "k\nx"),
    ("config", "profile", "set", "dev", "--base-url", b"\xfe"),
    ("config", "profile", "set", b"d\xffv"),
    ("auth", "login", "--api-key", "k\rx"),
    ("auth", "login", "--api-key", b"k\xff"),
])
def test_invalid_values_are_refused_before_anything_is_written(quoll_bin, home, run, no_bus, args):
    run("config", "profile", "list")
    before = home.read_config()
    p = subprocess.run([quoll_bin.encode(), *[a if isinstance(a, bytes) else a.encode() for a in args]],
                       env=dict(home.env, **no_bus), cwd=home.path, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
    assert p.returncode == 2, p.stderr
    err = json.loads(p.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT"
    assert "control characters" in err["message"] or "not valid UTF-8" in err["message"]
    assert b"X-Injected" not in p.stderr and b"k\\r" not in p.stderr
    assert home.read_config() == before


def test_key_with_control_characters_never_reaches_the_wire(run, home, sim, no_bus):
    assert run("config", "profile", "set", "e2e", "--base-url", sim.url).status == 0
    assert run("config", "profile", "use", "e2e").status == 0
    env = dict(home.env, QUOLL_API_KEY="k1\r\nX-Injected: yes", **no_bus)
    r = run("auth", "whoami", env=env)
    assert r.status == 2 and r.json()["error"]["code"] == "CLIENT_CONFIG_ERROR"
    # The same key written by hand into the file (valid YAML escapes).
    text = home.read_config().replace('api_key: ""', 'api_key: "k1\\r\\nX-Injected: yes"', 1)
    with open(home.config_path, "w") as f:
        f.write(text)
    r = run("auth", "whoami", env=dict(home.env, **no_bus))
    assert r.status == 2 and r.json()["error"]["code"] == "CLIENT_CONFIG_ERROR"
    assert "X-Injected" not in r.err
    # And from the global flag.
    r = run("--api-key", "k1\nX-Injected: yes", "project", "list", env=dict(home.env, **no_bus))
    assert r.status == 2 and r.json()["error"]["code"] == "CLIENT_CONFIG_ERROR"
    assert sim.requests() == []


# ----- only regular files -----------------------------------------------------


@pytest.mark.parametrize("kind", ["fifo", "symlink-to-fifo", "socket"])
def test_special_file_in_place_of_the_config_is_refused(run, home, tmp_path, kind):
    os.makedirs(home.config_dir, exist_ok=True)
    target = str(tmp_path / "special")
    if kind == "socket":
        import socket
        s = socket.socket(socket.AF_UNIX)
        s.bind(home.config_path)
    else:
        os.mkfifo(target if kind == "symlink-to-fifo" else home.config_path, 0o666)
        if kind == "symlink-to-fifo":
            os.symlink(target, home.config_path)
    for args in (("config", "profile", "list"), ("config", "set", "api_key", SENTINEL_KEY)):
        r = run(*args, timeout=10)  # a blocking open would hang here
        assert r.status == 1 and r.stdout == b""
        assert r.err.startswith("read config failed: ")
    st = os.stat(home.config_path)
    assert not stat.S_ISREG(st.st_mode)
    assert [f for f in os.listdir(home.config_dir) if f.startswith(".config.yaml.tmp")] == []


# ----- no stray copies of the key ---------------------------------------------


def test_killed_saves_leave_no_copy_after_the_next_save_and_logout(quoll_bin, home, run, no_bus):
    env = dict(home.env, **no_bus)
    run("config", "profile", "list")
    # A save killed between writing its temporary file and renaming it.
    stale = os.path.join(home.config_dir, ".config.yaml.tmp-Ab12Cd")
    with open(stale, "w") as f:
        f.write("api_key: " + SENTINEL_KEY + "\n")
    rng = random.Random(10)
    for _ in range(25):
        p = spawn(quoll_bin, home, "auth", "login", "--api-key", SENTINEL_KEY, env=env)
        time.sleep(rng.uniform(0, 0.06))
        p.send_signal(signal.SIGKILL)
        p.communicate(timeout=30)
    r = run("auth", "logout", env=env)
    assert r.status == 0, r
    leaks = [path for path, data in config_files(home).items() if SENTINEL_KEY.encode() in data]
    assert leaks == []
    assert sorted(os.listdir(home.config_dir)) == ["config.yaml", "config.yaml.lock"]


# ----- standard descriptors and unwritten output ------------------------------


# A descriptor closed at start is held by /dev/null (read-only), so no file the
# run opens (log, config, lock) can take its number: nothing meant for standard
# output or error lands in a file, and nothing is read from one as input.
@pytest.mark.parametrize("fd, status", [(0, 0), (1, 1), (2, 0)], ids=["stdin", "stdout", "stderr"])
def test_a_closed_standard_descriptor_never_receives_a_file(quoll_bin, home, run, tmp_path, fd, status):
    assert run("config", "set", "api_key", SENTINEL_KEY).status == 0
    log = str(tmp_path / "quoll.log")
    r = subprocess.run(["sh", "-c", 'exec "$@" %d>&-' % fd, "sh", quoll_bin, "--log-file", log, "config", "get", "api_key"],
                       env=home.env, cwd=home.path, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert r.returncode == status, r.stderr
    with open(log, "rb") as f:
        assert SENTINEL_KEY.encode() not in f.read()
    assert SENTINEL_KEY in home.read_config()  # the config itself is untouched
    if fd != 1:
        assert json.loads(r.stdout)["success"] is True
        assert r.stderr == b""


@pytest.mark.parametrize("args", [
    ("--version",), ("--help",), ("config", "--help"), ("completion", "bash"),
    ("config", "get", "retry"), ("config", "profile", "list"), ("--human", "config", "get", "timeout"),
])
def test_output_not_fully_written_exits_1(quoll_bin, home, run, args):
    run("config", "profile", "list")
    cmd = [quoll_bin, *args]
    with open("/dev/full", "wb") as full:
        r = subprocess.run(cmd, env=home.env, cwd=home.path, stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 1, (args, r.stderr)
    r = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *cmd], env=home.env, cwd=home.path,
                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 1, (args, r.stderr)
    # A pipe whose reader has gone: EPIPE, not death by signal.
    rfd, wfd = os.pipe()
    os.close(rfd)
    try:
        r = subprocess.run(cmd, env=home.env, cwd=home.path, stdin=subprocess.DEVNULL, stdout=wfd,
                           stderr=subprocess.PIPE, timeout=30)
    finally:
        os.close(wfd)
    assert r.returncode == 1, (args, r.stderr)
    # Written in full, the same commands succeed.
    assert run(*args).status == 0


def test_raw_log_not_fully_written_exits_1(quoll_bin, home, sim, configured):
    sim.script({"path": "/api/task/console/log", "json": {"success": True, "data": {"content": "line\n" * 1000}}})
    with open("/dev/full", "wb") as full:
        r = subprocess.run([quoll_bin, "task", "logs", "--task-id", "t1", "--raw"], env=configured,
                           cwd=home.path, stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 1, r.stderr
    assert len(sim.requests()) == 1
