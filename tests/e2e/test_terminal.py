"""What quoll shows on a terminal: server text stays inert there (table keys and
values, --jq strings, task wait's status lines), while pipes and files get the
bytes as they are; and the confirmation prompt goes where the user looks."""
import json
import os
import pty
import re
import select
import subprocess
import time

import pytest

INFO = "/api/task/info/"

# Everything a server can send that moves the cursor, rewrites the screen or
# the clipboard, or reorders what is shown.
HOSTILE = "\x1b[2J\x1b]52;c;cm0gLXJmIC8=\x07\x1b]0;pwned\x07\rBS\x08\x7f\u009b31m\u202egnp.exe\u2066\u200f\u061c"
SHOWN = (r"\x1b[2J\x1b]52;c;cm0gLXJmIC8=\x07\x1b]0;pwned\x07\x0dBS\x08\x7f\u009b31m"
         r"\u202egnp.exe\u2066\u200f\u061c")
INERT = [b"\x1b", b"\r\n\r", b"\x08", b"\x7f", "\u009b".encode(), "\u202e".encode(), "\u2066".encode(),
         "\u200f".encode(), "\u061c".encode()]


def on_terminal(argv, env, cwd, streams=("stdout", "stderr"), stdin=subprocess.DEVNULL, answer=None,
                timeout=30):
    """Runs argv with the named streams on one pseudo-terminal (the others are
    pipes); types `answer` once the prompt shows. Returns (status, screen, out, err)
    with the terminal's CRLF line ends made plain."""
    leader, follower = pty.openpty()
    kw = {name: follower for name in streams}
    for name in ("stdout", "stderr"):
        kw.setdefault(name, subprocess.PIPE)
    kw.setdefault("stdin", stdin)
    try:
        proc = subprocess.Popen(argv, env=env, cwd=cwd, start_new_session=True, **kw)
    finally:
        os.close(follower)
    got = {leader: bytearray()}
    for name in ("stdout", "stderr"):
        pipe = getattr(proc, name)
        if pipe is not None:
            got[pipe.fileno()] = bytearray()
    open_fds = set(got)
    deadline = time.monotonic() + timeout
    try:
        while open_fds and time.monotonic() < deadline:
            ready, _, _ = select.select(list(open_fds), [], [], 0.1)
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    open_fds.discard(fd)
                    continue
                got[fd] += chunk
            if answer is not None and b"[y/N]: " in b"".join(got.values()):
                os.write(leader, answer)
                answer = None
            if not ready and proc.poll() is not None and leader in open_fds and len(open_fds) == 1:
                break
        status = proc.wait(timeout=5)
    finally:
        os.close(leader)
    pipes = [bytes(got[getattr(proc, n).fileno()]) if getattr(proc, n) is not None else b""
             for n in ("stdout", "stderr")]
    return status, bytes(got[leader]).replace(b"\r\n", b"\n"), pipes[0], pipes[1]


def assert_inert(screen):
    for seq in INERT:
        assert seq not in screen, (seq, screen)


@pytest.fixture
def hostile_task(sim):
    data = {"taskId": "t1", "taskName": HOSTILE, "note" + HOSTILE: "key from the server",
            "nested": {HOSTILE: [HOSTILE]}}
    sim.script({"path": INFO + "t1", "json": {"success": True, "data": data}, "times": 0})
    return data


def test_table_shows_server_keys_and_values_inert(quoll_bin, home, configured, hostile_task):
    status, screen, _, _ = on_terminal([quoll_bin, "task", "info", "--task-id", "t1", "--table"],
                                       dict(configured, COLUMNS="400"), home.path)
    assert status == 0, screen
    assert_inert(screen)
    text = screen.decode()
    assert "\nnote" + SHOWN + ": key from the server\n" in "\n" + text
    assert "\ntaskName:" in "\n" + text and text.count(SHOWN) == 2  # the key and taskName
    # The nested object shows as compact JSON, whose own escapes come first.
    assert '\nnested:' in "\n" + text and r'\u001b[2J\u001b]52;c;' in text


def test_jq_strings_are_inert_on_a_terminal_and_raw_into_a_pipe(quoll_bin, home, configured, run,
                                                                 hostile_task):
    args = ["task", "info", "--task-id", "t1", "--jq", ".taskName, .nested"]
    status, screen, _, _ = on_terminal([quoll_bin] + args, configured, home.path)
    assert status == 0, screen
    assert_inert(screen)
    first = screen.split(b"\n")[0]
    assert first == SHOWN.encode()
    # A pipe gets the string's own bytes, unchanged.
    r = run(*args, env=configured)
    assert r.status == 0, r
    assert r.stdout.split(b"\n")[0] == HOSTILE.encode()


def test_wait_status_lines_show_the_task_id_inert(quoll_bin, home, configured, sim):
    tid = "t\x1b]0;pwned\x07\u202e"
    path = INFO + "t%1B%5D0%3Bpwned%07%E2%80%AE"
    sim.script({"path": path, "json": {"success": True, "data": {"taskId": tid, "taskStatus": 2}}},
               {"path": path, "json": {"success": True, "data": {"taskId": tid, "taskStatus": 5}}})
    status, screen, out, _ = on_terminal(
        [quoll_bin, "task", "wait", "--task-id", tid, "--interval", "10ms"], configured, home.path,
        streams=("stderr",))
    assert status == 0, screen
    # The redrawn status line is ours; its text, the id among it, is inert too.
    ours = re.compile(rb"\r(?:\x1b\[2m)?([^\r\n\x1b]*)(?:\x1b\[0m)?\x1b\[K")
    drawn = [m.group(1) for m in ours.finditer(screen)]
    assert any(d.startswith(b"t\\x1b]0;pwned\\x07\\u202e: pending") for d in drawn), screen
    screen = ours.sub(b"", screen)
    assert_inert(screen)
    assert screen.startswith(b"t\\x1b]0;pwned\\x07\\u202e: pending \xe2\x86\x92 finished ("), screen
    # The envelope on standard output keeps the id as JSON writes it.
    assert json.loads(out)["data"]["taskId"] == tid


# Marks that JSON may carry raw but a terminal must not get: C1 controls (CSI, OSC
# with its terminator, DCS), DEL, bidirectional overrides, isolates and marks.
MARKS = "\u009b2J\u009d0;t\u009c\u0090x\u202egnp\u2066\u061c\u200f\x7f"
MARKS_ESCAPED = r"\u009b2J\u009d0;t\u009c\u0090x\u202egnp\u2066\u061c\u200f\u007f"
RAW_MARKS = [c.encode() for c in "\u009b\u009d\u009c\u0090\u202e\u2066\u061c\u200f\x7f"]


def script_marks(sim):
    good = {"success": True, "data": {"taskId": "t1", "taskName": MARKS, MARKS: [MARKS]}}
    bad = {"success": False, "code": 1000500, "msg": MARKS, "msgEn": MARKS}
    sim.script({"path": INFO + "t1", "json": good, "times": 0},
               {"path": INFO + "bad", "status": 400, "json": bad, "times": 0},
               {"path": "/api/task/console/log", "json": {"success": True, "data": {"content": MARKS}},
                "times": 0})


@pytest.mark.parametrize("args, stream, status", [
    (["task", "info", "--task-id", "t1"], "stdout", 0),
    (["task", "info", "--task-id", "t1", "--quiet"], "stdout", 0),
    (["task", "info", "--task-id", "t1", "--human"], "stdout", 0),
    (["task", "info", "--task-id", "bad"], "stderr", 2),
    (["task", "info", "--task-id", "bad", "--quiet"], "stderr", 2),
    (["task", "info", "--task-id", "bad", "--human"], "stderr", 2),
    (["task", "logs", "--task-id", "t1", "--follow", "--interval", "10ms", "--timeout", "30ms",
      "--no-request-log"], "stdout", 0),
], ids=["envelope", "quiet", "human", "failure", "failure-quiet", "failure-human", "follow"])
def test_json_at_a_terminal_escapes_c1_del_and_bidi_marks_and_a_pipe_keeps_them(
        quoll_bin, home, configured, sim, run, args, stream, status):
    script_marks(sim)
    code, screen, _, _ = on_terminal([quoll_bin, *args], configured, home.path, streams=(stream,))
    assert code == status, screen
    for seq in RAW_MARKS:
        assert seq not in screen, (seq, screen)
    text = screen.decode()
    if "--human" in args and status:  # plain text lines, by the terminal rule for text
        assert "message: " + MARKS_ESCAPED.replace(r"\u007f", r"\x7f") + "\n" in text, text
    else:
        assert MARKS_ESCAPED in text, text
        # The same JSON value as a pipe gets: each document reads back to the marks.
        dec, docs, at = json.JSONDecoder(), [], text.find("{")
        while at >= 0:
            doc, end = dec.raw_decode(text, at)
            docs.append(doc)
            at = text.find("{", end)
        assert docs and all(MARKS in json.dumps(d, ensure_ascii=False) for d in docs), text
    r = run(*args, env=configured)
    assert r.status == status, r
    if "--human" in args and status:
        return  # human failure lines are escaped wherever they go, as before
    piped = r.stdout if stream == "stdout" else r.stderr
    assert MARKS_ESCAPED.encode() not in piped
    assert "\u009b2J\u009d0;t".encode() in piped and "\u202e".encode() in piped


def test_profile_list_at_a_terminal_shows_a_stored_name_inert(quoll_bin, home, configured, run):
    name = "dev\u202egnp.exe\u2066"
    assert run("config", "profile", "set", name, "--retry", "2", env=configured).status == 0
    code, screen, _, _ = on_terminal([quoll_bin, "config", "profile", "list", "--human"], configured,
                                     home.path, streams=("stdout",))
    assert code == 0, screen
    assert "\u202e".encode() not in screen and "\u2066".encode() not in screen, screen
    assert rb"dev\u202egnp.exe\u2066" in screen, screen
    r = run("config", "profile", "list", "--human", env=configured)
    assert name.encode() in r.stdout


class TestPromptPlace:
    PROMPT = b"Stop task? [y/N]: "

    def test_redirected_output_gets_the_envelope_only(self, quoll_bin, home, configured, sim):
        # Answer typed at the terminal, output redirected: the prompt is on stderr.
        leader, follower = pty.openpty()
        proc = subprocess.Popen([quoll_bin, "task", "stop", "--task-id", "task_0003"], env=configured,
                                cwd=home.path, stdin=follower, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        os.close(follower)
        try:
            err = b""
            deadline = time.monotonic() + 20
            while not err.endswith(self.PROMPT) and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stderr], [], [], 0.1)
                if ready:
                    err += os.read(proc.stderr.fileno(), 4096)
            os.write(leader, b"n\n")
            out, rest = proc.communicate(timeout=20)
        finally:
            os.close(leader)
        assert proc.returncode == 0
        assert err + rest == self.PROMPT
        assert json.loads(out)["data"] == {"skipped": True}
        assert sim.requests() == []

    def test_at_a_terminal_the_prompt_stands_before_the_envelope(self, quoll_bin, home, configured, sim):
        status, screen, _, err = on_terminal([quoll_bin, "task", "stop", "--task-id", "task_0003"], configured,
                                             home.path, streams=("stdin", "stdout"), stdin=None, answer=b"n\n")
        assert status == 0 and err == b""
        # The echo of the typed answer follows the prompt on the same terminal.
        assert screen.startswith(self.PROMPT + b"n\n{"), screen
        assert json.loads(screen[len(self.PROMPT) + 2:])["data"] == {"skipped": True}
