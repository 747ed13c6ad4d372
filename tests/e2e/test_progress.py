"""Progress a person sees at a terminal: one line redrawn in place on standard
error, erased before anything else, and nothing of it into a pipe."""
import json
import os
import re
import signal
import subprocess
import time

from test_terminal import on_terminal

INFO = "/api/task/info/"
FRAME = re.compile(rb"\r(?:\x1b\[2m)?([^\r\n\x1b]*)(?:\x1b\[0m)?\x1b\[K")


def frames(screen):
    """The texts the status line showed, in order (an erase shows as b"")."""
    return [m.group(1) for m in FRAME.finditer(screen)]


def rendered(screen):
    """What is left on the screen: carriage return, erase to end of line and
    colours applied as a terminal would."""
    lines, line, col = [], bytearray(), 0
    i = 0
    while i < len(screen):
        if screen.startswith(b"\x1b[K", i):
            del line[col:]
            i += 3
            continue
        m = re.match(rb"\x1b\[[0-9;]*m", screen[i:])
        if m:
            i += len(m.group(0))
            continue
        c = screen[i:i + 1]
        if c == b"\r":
            col = 0
        elif c == b"\n":
            lines.append(bytes(line))
            line, col = bytearray(), 0
        else:
            line[col:col + 1] = c
            col += 1
        i += 1
    return b"\n".join(lines + ([bytes(line)] if line else []))


def info(status, times=1, delay=None):
    answer = {"path": INFO + "t1", "json": {"success": True, "data": {"taskId": "t1", "taskStatus": status}},
              "times": times}
    if delay:
        answer["delay"] = delay
    return answer


def test_wait_redraws_one_status_line_and_leaves_only_the_changes(quoll_bin, home, configured, sim, run):
    sim.script(info(2, times=2), info(5))
    argv = [quoll_bin, "task", "wait", "--task-id", "t1", "--interval", "1500ms"]
    status, screen, out, _ = on_terminal(argv, configured, home.path, streams=("stderr",))
    assert status == 0, screen
    shown = [f for f in frames(screen) if f]
    assert shown and all(re.fullmatch(rb"t1: pending \xc2\xb7 \d+ s \xc2\xb7 next poll in [12] s", f)
                         for f in shown), shown
    assert b"t1: pending \xc2\xb7 0 s \xc2\xb7 next poll in 2 s" in shown
    assert b"\x1b[2m" in screen  # dim, colours allowed
    # Erased before the change line: the screen keeps that line alone.
    assert rendered(screen) == b"t1: pending \xe2\x86\x92 finished (3 s)" or \
        re.fullmatch(rb"t1: pending \xe2\x86\x92 finished \(\d s\)", rendered(screen)), screen
    assert json.loads(out)["data"]["taskStatus"] == 5
    # Into a pipe: the same envelope and nothing on standard error.
    sim.script(info(2), info(5))
    piped = run("task", "wait", "--task-id", "t1", "--interval", "10ms", env=configured)
    assert piped.status == 0 and piped.stderr == b""
    assert json.loads(piped.stdout)["data"] == json.loads(out)["data"]


def test_no_colour_and_dumb_terminals(quoll_bin, home, configured, sim):
    sim.script(info(2), info(5))
    argv = [quoll_bin, "task", "wait", "--task-id", "t1", "--interval", "1100ms"]
    status, screen, _, _ = on_terminal(argv, dict(configured, NO_COLOR="1"), home.path, streams=("stderr",))
    assert status == 0 and [f for f in frames(screen) if f] and b"\x1b[2m" not in screen, screen
    sim.script(info(2), info(5))
    status, screen, _, _ = on_terminal(argv, dict(configured, TERM="dumb"), home.path, streams=("stderr",))
    assert status == 0 and b"\x1b" not in screen and b"\r" not in screen, screen
    assert screen.startswith(b"t1: pending \xe2\x86\x92 finished")


def test_a_slow_request_shows_elapsed_time_and_attempt(quoll_bin, home, configured, sim, run):
    sim.script(info(5, delay=3.2))
    argv = ["task", "info", "--task-id", "t1", "--retry", "0"]
    status, screen, out, _ = on_terminal([quoll_bin] + argv, configured, home.path, streams=("stderr",))
    assert status == 0, screen
    shown = [f for f in frames(screen) if f]
    assert shown and shown[0] == b"waiting for GET /task/info/t1 \xc2\xb7 2 s \xc2\xb7 attempt 1", shown
    assert b"waiting for GET /task/info/t1 \xc2\xb7 3 s \xc2\xb7 attempt 1" in shown
    assert rendered(screen) == b"" and json.loads(out)["data"]["taskId"] == "t1"
    # A fast one shows nothing; nor does a slow one into a pipe.
    sim.script(info(5, delay=3.2))
    piped = run(*argv, env=configured)
    assert piped.status == 0 and piped.stderr == b""


def test_all_shows_pages_fetched_of_pages_known(quoll_bin, home, configured, sim, run):
    # 35 rows: the fourth page is short and the last (a full one would ask for one more).
    sim._control("POST", "/__sim/seed", {"tasks": 35})
    sim._control("POST", "/__sim/latency", {"seconds": 0.3})
    argv = ["task", "list", "--all", "--limit", "10", "--concurrency", "1"]
    status, screen, out, _ = on_terminal([quoll_bin] + argv, configured, home.path, streams=("stderr",))
    assert status == 0, screen
    counts = [re.match(rb"fetched (\d+) of 4 pages \xc2\xb7 \d+ s", f) for f in frames(screen) if f]
    assert counts and all(counts), frames(screen)
    seen = [int(m.group(1)) for m in counts]
    assert seen == sorted(seen) and seen[0] == 1 and seen[-1] == 4
    assert rendered(screen) == b""
    piped = run(*argv, env=configured)
    assert piped.stderr == b"" and json.loads(piped.stdout)["data"] == json.loads(out)["data"]


def test_ctrl_c_takes_the_line_away(quoll_bin, home, configured, sim):
    import pty
    import select
    sim.script(info(2, times=0))
    leader, follower = pty.openpty()
    proc = subprocess.Popen([quoll_bin, "task", "wait", "--task-id", "t1", "--interval", "30s"], env=configured,
                            cwd=home.path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=follower,
                            start_new_session=True)
    os.close(follower)
    screen = b""
    try:
        deadline = time.monotonic() + 20
        while b"next poll in" not in screen and time.monotonic() < deadline:
            if select.select([leader], [], [], 0.1)[0]:
                screen += os.read(leader, 4096)
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=10)
        while select.select([leader], [], [], 0.2)[0]:
            try:
                chunk = os.read(leader, 4096)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
    finally:
        os.close(leader)
    assert status == 130, screen
    # The line is erased before anything the interrupted wait still has to say:
    # the envelope of what was known.
    assert b"next poll in" in screen, screen
    last_frame = screen.rindex(b"next poll in")
    erase = screen.index(b"\r\x1b[K", last_frame)
    assert screen[last_frame:erase].count(b"\n") == 0
    assert b"next poll in" not in rendered(screen) and proc.stdout.read() == b""
    doc = json.loads(screen[erase + 4:].replace(b"\r\n", b"\n"))
    assert doc["error"]["code"] == "INTERRUPTED" and doc["data"]["taskStatus"] == 2


def test_all_counts_pages_that_came_in_order_and_only_good_ones(quoll_bin, home, configured, sim, run):
    sim._control("POST", "/__sim/seed", {"tasks": 80})
    argv = ["task", "list", "--all", "--limit", "10", "--concurrency", "4", "--retry", "0"]
    page1 = json.loads(run(*argv[:2], "--limit", "10", env=configured).stdout)["data"]
    assert page1["total"] == 80
    # Page 1 as the server sent it, then every other page fails.
    sim.script({"path": "/api/task/list", "json": {"success": True, "data": page1}},
               {"path": "/api/task/list", "times": 7,
                "json": {"success": False, "code": 1000400, "msg": "x", "msgEn": "x"}})
    status, screen, _, _ = on_terminal([quoll_bin] + argv, configured, home.path, streams=("stderr",))
    assert status == 1, screen
    counts = [re.match(rb"fetched (\d+) of 8 pages", f) for f in frames(screen) if f and f.startswith(b"fetched")]
    assert counts and all(counts), frames(screen)
    assert {int(m.group(1)) for m in counts} == {1}, frames(screen)
    # All pages good, many at once: the count only goes up.
    sim.reset()
    sim._control("POST", "/__sim/seed", {"tasks": 80})
    sim._control("POST", "/__sim/latency", {"seconds": 0.2})
    status, screen, _, _ = on_terminal([quoll_bin] + argv, configured, home.path, streams=("stderr",))
    assert status == 0, screen
    seen = [int(m.group(1)) for m in (re.match(rb"fetched (\d+) of 8 pages", f) for f in frames(screen)) if m]
    assert seen == sorted(seen) and seen[-1] == 8, seen
