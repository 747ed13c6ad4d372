"""`task logs` windows: --tail and --grep byte for byte against tail(1) and
grep(1) run on the same bytes, byte windows that reassemble the log, hostile
values and patterns, and windows while following."""
import json
import subprocess

import pytest

LOG = "/api/task/console/log"

# CRLF lines, a byte that is no UTF-8, a long line, a last line without a line feed.
TEXT = (b"start\n"
        b"step=1 reward=0.5\r\n"
        b"noise \xff\xfe here\n"
        b"\n"
        b"step=2 loss=3\n"
        b"step=3 reward=0.7\n"
        + b"x" * 200000 + b" reward=long\n"
        + b"tail one\n"
        b"tail two\n"
        b"\xe4\xb8\xad\xe6\x96\x87 reward=\xe5\xa5\xbd\n"
        b"gap\n" * 3
        + b"end reward=9")


def escape(text):
    """A JSON string of text's bytes, kept as they are (an invalid byte included)."""
    out = bytearray(b'"')
    for b in text:
        if b in (0x22, 0x5c):
            out += b"\\" + bytes([b])
        elif b < 0x20:
            out += b"\\u%04x" % b
        else:
            out.append(b)
    return bytes(out + b'"')


def serve(sim, text, times=1):
    body = b'{"success":true,"data":{"content":' + escape(text) + b'}}'
    import base64
    sim.script({"path": LOG, "raw_b64": base64.b64encode(body).decode(), "times": times,
                "headers": {"Content-Type": "application/json"}})


def raw_log(run, sim, configured, text):
    """The log as `task logs --raw` prints it whole: the reference tail and grep read."""
    serve(sim, text)
    r = run("task", "logs", "--task-id", "t1", "--raw", env=configured)
    assert r.status == 0, r
    return r.stdout


def tool(args, text):
    """What tail or grep print of text (grep reading it as text, byte by byte)."""
    return subprocess.run(args, input=text, stdout=subprocess.PIPE, check=False,
                          env={"LC_ALL": "C", "PATH": "/usr/bin:/bin"}).stdout


@pytest.mark.parametrize("n", ["0", "1", "3", "5", "100", "9223372036854775807"])
def test_tail_prints_what_tail_prints(run, sim, configured, n):
    raw = raw_log(run, sim, configured, TEXT)
    serve(sim, TEXT)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--tail", n, env=configured)
    assert r.status == 0, r
    assert r.stdout == tool(["tail", "-n", n], raw)


@pytest.mark.parametrize("text", [TEXT, TEXT + b"\n", b"", b"one line", b"\n\n\n", b"a\r\nb\r\n"],
                         ids=["no-final-lf", "final-lf", "empty", "one-line", "blank-lines", "crlf"])
def test_tail_on_edge_texts(run, sim, configured, text):
    raw = raw_log(run, sim, configured, text)
    serve(sim, text)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--tail", "2", env=configured)
    assert r.status == 0, r
    assert r.stdout == tool(["tail", "-n", "2"], raw)


@pytest.mark.parametrize("flags", [[], ["-C", "1"], ["-A", "2"], ["-B", "1"], ["-C", "0"], ["-B", "3", "-A", "1"],
                                   ["-C", "50"]])
@pytest.mark.parametrize("pattern", ["reward=", "^tail", "^$", "reward=[0-9]+$", "zzz"])
def test_grep_prints_what_grep_prints(run, sim, configured, flags, pattern):
    raw = raw_log(run, sim, configured, TEXT)
    serve(sim, TEXT)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--grep", pattern, *flags, env=configured)
    assert r.status == 0, r
    assert r.stdout == tool(["grep", "-a", "-E", *flags, pattern], raw)


def test_tail_then_grep_and_since_line(run, sim, configured):
    raw = raw_log(run, sim, configured, TEXT)
    serve(sim, TEXT)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--tail", "6", "--grep", "reward=", env=configured)
    assert r.stdout == tool(["grep", "-a", "reward="], tool(["tail", "-n", "6"], raw))
    serve(sim, TEXT)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--since-line", "5", env=configured)
    assert r.stdout == tool(["tail", "-n", "+5"], raw)


SMALL = "a\r\nλόγος 中文 line\n\nsecond line that is long\nend".encode()


def windows(run, configured, sim, text, *flags):
    """Envelopes of a window walk: from offset 0, each next_offset, until nothing is truncated."""
    serve(sim, text)
    plain = json.loads(run("task", "logs", "--task-id", "t1", env=configured).stdout)["data"]["content"]
    size = len(plain.encode())
    offset, seen = 0, []
    for _ in range(200):
        serve(sim, text)
        r = run("task", "logs", "--task-id", "t1", "--offset", str(offset), *flags, env=configured)
        assert r.status == 0, r
        doc = json.loads(r.stdout)
        seen.append(doc)
        w = doc["meta"]["window"]
        assert w["size"] == size and w["offset"] == offset
        if not w["truncated"]:
            assert w["next_offset"] == size
            return plain, seen
        assert w["next_offset"] > offset
        offset = w["next_offset"]
    pytest.fail("the windows never reached the end")


@pytest.mark.parametrize("text, max_bytes", [(TEXT, 4096), (TEXT, 1000000), (SMALL, 1), (SMALL, 7), (SMALL, 12)],
                         ids=["4096", "whole", "1", "7", "12"])
def test_following_next_offset_reassembles_the_log(run, sim, configured, text, max_bytes):
    plain, walk = windows(run, configured, sim, text, "--max-bytes", str(max_bytes))
    pieces = [d["data"]["content"] for d in walk]
    assert "".join(pieces) == plain
    for p in pieces[:-1]:
        size = len(p.encode())
        assert size <= max_bytes or len(p) == 1  # one character is shown whole
        # A window ends at a line's end, unless one line alone is longer than the window.
        assert p.endswith("\n") or "\n" not in p


def test_windows_never_split_a_character(run, sim, configured):
    text = "中文".encode() * 10
    serve(sim, text)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--max-bytes", "4", env=configured)
    assert r.stdout == "中".encode()
    # An offset inside a character starts at the character.
    serve(sim, text)
    r = run("task", "logs", "--task-id", "t1", "--offset", "4", "--max-bytes", "2", env=configured)
    doc = json.loads(r.stdout)
    assert doc["data"]["content"] == "文" and doc["meta"]["window"]["offset"] == 3
    # A window smaller than the character still moves on by one character.
    assert doc["meta"]["window"]["next_offset"] == 6 and doc["meta"]["window"]["truncated"] is True


def test_an_offset_past_the_end_is_an_empty_window(run, sim, configured):
    serve(sim, b"short\n")
    r = run("task", "logs", "--task-id", "t1", "--offset", "999999", env=configured)
    assert r.status == 0, r
    doc = json.loads(r.stdout)
    assert doc["data"]["content"] == ""
    # Said, so that nobody reads it as the log's end: the log may have shrunk since.
    assert doc["meta"]["window"] == {"offset": 6, "next_offset": 6, "truncated": False, "size": 6,
                                     "past_end": True}
    serve(sim, b"short\n")
    r = run("task", "logs", "--task-id", "t1", "--offset", "6", env=configured)
    assert "past_end" not in json.loads(r.stdout)["meta"]["window"]


def test_a_catastrophic_pattern_for_backtracking_finishes(run, sim, configured):
    text = b"a" * 100000 + b"!\n" + b"a" * 30 + b"\n"
    serve(sim, text)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--grep", "(a+)+$", env=configured, timeout=20)
    assert r.status == 0, r
    assert r.stdout == b"a" * 30 + b"\n"


@pytest.mark.parametrize("flags, name", [
    (["--grep", "(unclosed"], "grep"),
    (["--grep", "a{99999}"], "grep"),
    (["--tail", "-1"], "tail"),
    (["--max-bytes", "0"], "max-bytes"),
    (["--since-line", "0"], "since-line"),
    (["--offset", "-5"], "offset"),
    (["-C", "-1", "--grep", "x"], "context"),
    (["-B", "-2", "--grep", "x"], "before"),
    (["-C", "2"], "context"),
    (["--follow", "--offset", "3"], "offset"),
    (["--follow", "--max-bytes", "3"], "max-bytes"),
])
def test_bad_window_values_are_refused_before_any_request(run, sim, configured, flags, name):
    r = run("task", "logs", "--task-id", "t1", *flags, env=configured)
    assert r.status == 2, r
    err = json.loads(r.stderr)
    assert err["error"]["code"] == "INVALID_ARGUMENT" and name in err["error"]["input"], err
    assert sim.requests() == []


def test_a_count_beyond_the_flags_range_is_refused_by_the_parser(run, sim, configured):
    r = run("task", "logs", "--task-id", "t1", "--tail", "99999999999999999999", env=configured)
    assert r.status == 1 and b"out of range" in r.stderr and sim.requests() == []


def test_follow_greps_new_lines_and_prints_each_line_once(run, sim, configured):
    rounds = [b"a reward=1\nnoise\nhalf rew", b"a reward=1\nnoise\nhalf reward=2\nnoise\n",
              b"a reward=1\nnoise\nhalf reward=2\nnoise\nlast reward=3"]
    for i, text in enumerate(rounds):
        serve(sim, text, times=1 if i < len(rounds) - 1 else 1000)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--follow", "--interval", "20ms", "--timeout", "600ms",
            "--grep", "reward=", env=configured)
    assert r.status == 0, r
    # The line being written waits for its line feed, or for the end of the follow.
    assert r.stdout == b"a reward=1\nhalf reward=2\nlast reward=3\n"


def test_follow_tail_starts_with_the_last_lines_then_prints_new_ones(run, sim, configured):
    serve(sim, b"1\n2\n3\n4\n")
    serve(sim, b"1\n2\n3\n4\n5\n6\n", times=1000)
    r = run("task", "logs", "--task-id", "t1", "--follow", "--interval", "20ms", "--timeout", "300ms",
            "--tail", "2", env=configured)
    assert r.status == 0, r
    docs = []
    dec, i, out = json.JSONDecoder(), 0, r.stdout.decode()
    while i < len(out):
        doc, i = dec.raw_decode(out, i)
        docs.append(doc)
        i += 1
    assert [d["data"]["content"] for d in docs] == ["3\n4\n", "5\n6\n"]
    assert [d["meta"]["window"]["offset"] for d in docs] == [4, 8]


def test_follow_reads_a_shrunk_log_again(run, sim, configured):
    serve(sim, b"one\ntwo\n")
    serve(sim, b"new\n", times=1000)
    r = run("task", "logs", "--task-id", "t1", "--raw", "--follow", "--interval", "20ms", "--timeout", "300ms",
            "--grep", ".", env=configured)
    assert r.status == 0, r
    assert r.stdout == b"one\ntwo\nnew\n"
    assert b"shorter than the text printed" in r.stderr


def test_task_logs_tool_answers_in_windows_that_reassemble_the_log(quoll_bin, home, configured, sim):
    from mcp_client import McpProcess
    text = b"".join(b"line %06d reward=%d\n" % (i, i % 7) for i in range(12000)) + b"last"
    s = McpProcess(quoll_bin, configured, home.path, "mcp")
    try:
        s.initialize()
        offset, pieces = 0, []
        for _ in range(50):
            serve(sim, text)
            args = {"task_id": "t1"} if offset == 0 else {"task_id": "t1", "offset": offset}
            result = s.call("task_logs", args)["result"]
            env = result["structuredContent"]
            w = env["meta"]["window"]
            # The default answer holds at most 64 KB of the log.
            assert len(env["data"]["content"].encode()) <= 65536
            pieces.append(env["data"]["content"])
            if not w["truncated"]:
                break
            offset = w["next_offset"]
        assert len(pieces) > 1
        assert "".join(pieces).encode() == text
        serve(sim, text)
        env = s.call("task_logs", {"task_id": "t1", "tail_lines": 9, "grep": "reward=6", "context": 1})
        content = env["result"]["structuredContent"]["data"]["content"].encode()
        assert content and content == tool(["grep", "-a", "-C", "1", "reward=6"], tool(["tail", "-n", "9"], text))
        bad = s.call("task_logs", {"task_id": "t1", "grep": "(("})["result"]
        assert bad["isError"] and bad["structuredContent"]["error"]["code"] == "INVALID_ARGUMENT"
    finally:
        s.close()
