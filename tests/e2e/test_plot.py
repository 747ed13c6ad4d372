"""Chart data drawn at a terminal, the same data as an envelope anywhere else."""
import json

from test_terminal import HOSTILE, INERT, SHOWN, on_terminal

KEY = "Train/mean_reward"
PLOT = ["task", "data", "plot", "--task-id", "task_0001", "--data-key", KEY]


def test_plot_draws_at_a_terminal_and_prints_the_series_into_a_pipe(quoll_bin, home, configured, sim, run):
    env = dict(configured, COLUMNS="90")
    status, screen, _, err = on_terminal([quoll_bin] + PLOT + ["--height", "6"], env, home.path,
                                         streams=("stdout",))
    assert status == 0 and err == b"", screen
    lines = screen.decode().splitlines()
    assert lines[0] == "Train/mean_reward  steps 0…3000  min 0  max 899.627  last 879.139  (301 points)"
    rows = [l for l in lines if "┤" in l or "│" in l]
    assert len(rows) == 6 and rows[0].startswith("899.627 ┤") and rows[-1].startswith("      0 ┤")
    assert all(len(l) <= 90 for l in lines)
    assert any(0x2801 <= ord(c) <= 0x28FF for c in rows[0])  # braille dots
    assert lines[-1].split() == ["0", "3000"]
    # Into a pipe: the envelope, with exactly the points task data get returns.
    r = run(*PLOT, env=configured)
    assert r.status == 0 and r.stderr == b""
    [series] = json.loads(r.stdout)["data"]["series"]
    got = json.loads(run("task", "data", "get", "--task-id", "task_0001", "--data-key", KEY, env=configured).stdout)
    assert series == {"task_id": "task_0001", "data_key": KEY, "total": 301, "points": got["data"]["points"]}
    body = [json.loads(q["body"]) for q in sim.requests("/api/task/data/info")]
    assert body[0] == body[1] == {"task_id": "task_0001", "data_key": KEY}


def test_several_series_get_marks_and_a_legend(quoll_bin, home, configured):
    argv = PLOT + ["--task-id", "task_0002", "--height", "5"]
    status, screen, _, _ = on_terminal([quoll_bin] + argv, dict(configured, COLUMNS="100", NO_COLOR="1"),
                                       home.path, streams=("stdout",))
    assert status == 0, screen
    lines = screen.decode().splitlines()
    assert lines[0].startswith("• Train/mean_reward · task_0001  steps 0…3000")
    assert lines[1].startswith("+ Train/mean_reward · task_0002  steps 0…1200")
    plot = "\n".join(l for l in lines if "┤" in l or "│" in l)
    assert "•" in plot and "+" in plot and "\x1b" not in screen.decode()


def test_hostile_points_and_keys(quoll_bin, home, configured, sim, run):
    points = [{"step": 9, "value": 1}, {"step": 2, "value": "5"}, {"step": 9, "value": 4},
              {"step": -3, "value": "NaN"}, {"step": 12345678901234567890, "value": 1e308},
              {"step": 0, "value": None}]
    answer = {"path": "/api/task/data/info", "times": 0,
              "json": {"success": True, "data": {"dataKey": HOSTILE, "total": 6, "points": points}}}
    sim.script(answer)
    argv = ["task", "data", "plot", "--task-id", "t1", "--data-key", HOSTILE]
    status, screen, _, _ = on_terminal([quoll_bin] + argv, dict(configured, COLUMNS="400"), home.path,
                                       streams=("stdout",))
    assert status == 0, screen
    for seq in INERT:
        assert seq not in screen.replace(b"\x1b[", b"CSI["), seq  # our own colours aside
    first = screen.decode().splitlines()[0]
    assert first == SHOWN + "  steps 2…1.23457e+19  min 1  max 1e+308  last 1e+308  (4 points, 2 not finite)"
    # The envelope keeps the key's bytes and every point as sent, big step included.
    r = run(*argv, env=configured)
    [series] = json.loads(r.stdout)["data"]["series"]
    assert series["data_key"] == HOSTILE and series["points"] == points
    assert b"12345678901234567890" in r.stdout


def test_plot_refusals_and_data_get_table(run, configured, sim):
    for args, message in [(["--task-id", "t"], "data-key is required"),
                          (["--data-key", "k"], "task-id is required"),
                          (["--task-id", "t", "--data-key", "k", "--height", "1"], "height must be from 2 to 200"),
                          (["--task-id", "t", "--data-key", "k", "--sampling-mode", "fast"],
                           'invalid sampling-mode "fast", must be precise|accelerate')]:
        r = run("task", "data", "plot", *args, env=configured)
        assert r.status == 2 and json.loads(r.stderr)["error"]["message"] == message, (args, r)
    assert sim.requests("/api/task/data/info") == []
    r = run("task", "data", "get", "--task-id", "task_0001", "--data-key", KEY, "--max-data-points", "3",
            "--table", env=configured)
    lines = r.out.splitlines()
    assert lines[0].split() == ["STEP", "VALUE", "TIME"] and len(lines) == 4, r.out
    assert lines[1].split()[0] == "0"


def test_points_are_what_data_get_shows_and_a_non_list_is_refused(run, configured, sim):
    text = ('{"success": true, "data": {"total": 4, "points": [{"step": 1, "value": 123456789012345678901234567890},'
            ' {"step": 2, "value": 1.0}, {"step": 3, "value": 1e2}, {"step": 4, "value": 12345678901234567891}]}}')
    answer = {"path": "/api/task/data/info", "headers": {"Content-Type": "application/json"}, "raw": text}
    sim.script(answer, answer)
    got = run("task", "data", "get", "--task-id", "task_0001", "--data-key", KEY, env=configured)
    r = run(*PLOT, env=configured)
    assert r.status == 0 and got.status == 0, r
    # The same numbers, in the same bytes, as the envelope of task data get.
    points = lambda out: out[out.index(b'"points"'):out.index(b"]", out.index(b'"points"'))]
    assert points(r.stdout).replace(b"\n    ", b"\n") == points(got.stdout)
    assert b"12345678901234567891" in r.stdout
    for bad in ('{"a": 1}', '"x"', "7"):
        sim.script(dict(answer, raw='{"success": true, "data": {"points": %s}}' % bad))
        r = run(*PLOT, env=configured)
        assert r.status == 1 and json.loads(r.stderr)["error"]["code"] == "UNEXPECTED_RESPONSE", (bad, r)
