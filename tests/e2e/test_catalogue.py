"""`quoll commands --json`, `quoll batch`, and the agreement of the catalogue
with help, man pages, completion and the MCP tools: all five come from one tree."""
import json
import os
import re

import pytest

from mcp_client import McpProcess
from test_mcp import volatile_free


@pytest.fixture(scope="module")
def catalogue(quoll_bin, tmp_path_factory):
    import subprocess
    home = str(tmp_path_factory.mktemp("cat-home"))
    env = {"HOME": home, "XDG_CONFIG_HOME": home + "/.config", "PATH": os.environ["PATH"], "LC_ALL": "C.UTF-8"}
    p = subprocess.run([quoll_bin, "commands", "--json"], env=env, capture_output=True)
    assert p.returncode == 0 and p.stderr == b"", p
    doc = json.loads(p.stdout)
    # The envelope every command prints, in its order.
    assert list(doc) == ["success", "data", "meta", "error"]
    assert doc["success"] is True and doc["error"] is None
    assert doc["meta"] == {"command": "quoll commands"}
    # Works without a configuration, like help: nothing was created.
    assert not os.path.exists(home + "/.config/velmora")
    return doc["data"]


def entry(catalogue, path):
    return next(c for c in catalogue["commands"] if c["path"] == path)


def test_the_catalogue_describes_commands_flags_and_effects(catalogue):
    paths = [c["path"] for c in catalogue["commands"]]
    assert len(paths) == len(set(paths))
    assert {"quoll task info", "quoll task batch stop", "quoll config profile set", "quoll mcp",
            "quoll batch", "quoll commands"} <= set(paths)
    assert "quoll help" not in paths
    stop = entry(catalogue, "quoll task stop")
    assert (stop["destructive"], stop["reads"], stop["confirmation"]) == (True, False, "Stop task?")
    info = entry(catalogue, "quoll task info")
    assert info["reads"] is True and info["destructive"] is False and info["words"] == ["task", "info"]
    flags = {f["name"]: f for f in info["flags"]}
    assert flags["task-id"] == {"name": "task-id", "shorthand": "", "type": "string", "default": "",
                                "usage": "task id (required)", "required": True, "inherited": False,
                                "local_output": False,
                                "comma_separated": False, "choices": []}
    assert flags["retry"]["inherited"] is True and flags["retry"]["type"] == "integer"
    assert flags["retry"]["default"] == "3"
    wait = {f["name"]: f for f in entry(catalogue, "quoll task wait")["flags"]}
    assert wait["timeout"]["inherited"] is False and wait["timeout"]["type"] == "duration"
    assert wait["for"]["comma_separated"] is True and "running" in wait["for"]["choices"]
    assert entry(catalogue, "quoll config get")["arguments"] == [{"name": "key", "required": True}]
    # Required is what the command refuses to run without, whatever the help's words.
    for path, required, optional in [
            ("quoll task data get", {"task-id", "data-key"}, {"end-time", "sampling-mode"}),
            ("quoll auth login", set(), {"api-key"}),
            ("quoll task resource list", {"goods-back-category"}, set())]:
        own = {f["name"]: f["required"] for f in entry(catalogue, path)["flags"] if not f["inherited"]}
        assert {n for n, r in own.items() if r} == required and not any(own[n] for n in optional), path
    assert entry(catalogue, "quoll task create")["body"] is True
    assert entry(catalogue, "quoll auth login")["config_writes"] is True
    assert [s["status"] for s in catalogue["exit_statuses"]] == [0, 1, 2, 3, 4, 5, 10]


def test_help_man_completion_and_tools_agree_with_the_catalogue(catalogue, run, home, quoll_bin, tmp_path):
    man_dir = tmp_path / "man"
    man_dir.mkdir()
    assert run("__man", str(man_dir)).status == 0
    mcp = McpProcess(quoll_bin, home.env, home.path, "mcp", "--allow-config-writes", "--toolsets", "all", "--destructive", "argument")
    mcp.initialize()
    tools = {t["name"]: t for t in mcp.request("tools/list")["result"]["tools"]}
    mcp.close()
    seen_tools = set()
    for c in catalogue["commands"]:
        words = c["words"]
        own = [f for f in c["flags"] if not f["inherited"]]
        inherited = [f for f in c["flags"] if f["inherited"]]
        helped = run(*words, "--help").out
        assert c["short"] in helped or c["long"].split("\n")[0] in helped, c["path"]
        for f in own + inherited:
            assert re.search(r"--%s\b" % re.escape(f["name"]), helped), (c["path"], f["name"])
        if c["path"].startswith("quoll completion") or c["path"] == "quoll commands":
            pass
        page = (man_dir / ("-".join(["quoll"] + words) + ".1"))
        if page.exists():
            text = page.read_text()
            for f in own:
                assert "\\-\\-" + f["name"].replace("-", "\\-") in text, (c["path"], f["name"])
        completed = run("__complete", *words, "--").out
        offered = {line.split("\t")[0] for line in completed.splitlines()}
        for f in own:
            assert "--" + f["name"] in offered, (c["path"], f["name"], completed)
        name = "_".join(words)
        if not c["needs_configuration"]:
            assert name not in tools
            continue
        seen_tools.add(name)
        props = set(tools[name]["inputSchema"]["properties"])
        # Flags of the command line's own output (raw text, request lines on standard error) are no arguments.
        # A flag may carry an argument name of its own (task logs --tail is tail_lines).
        renamed = {"tail": "tail_lines"} if c["path"] == "quoll task logs" else {}
        expected = {renamed.get(f["name"], f["name"].replace("-", "_")) for f in own
                    if f["name"] not in ("data", "file", "raw", "no-request-log") and not f["local_output"]}
        expected |= {a["name"] for a in c["arguments"]}
        # A command that writes the configuration sends nothing a dry run could preview.
        expected |= set() if c["config_writes"] else {"dry_run"}
        expected |= {"body"} if c["body"] else set()
        expected |= {"confirm"} if c["destructive"] else set()
        # A paged list's items come in windows an agent walks.
        names = {f["name"] for f in own}
        expected |= {"item_offset"} if {"page", "limit"} <= names else set()
        assert props == expected, c["path"]
        required = set(tools[name]["inputSchema"].get("required", []))
        assert required == {f["name"].replace("-", "_") for f in own if f["required"]} | \
            {a["name"] for a in c["arguments"] if a["required"]}, c["path"]
        assert tools[name]["annotations"].get("readOnlyHint", False) is c["reads"]
    assert seen_tools == set(tools)


def test_batch_runs_lines_in_order_and_ends_with_the_worst_status(run, configured, sim):
    sim.set_task("task_0002", taskStatus=3)  # running: it can be stopped
    cli = run("task", "info", "--task-id", "task_0001", env=configured).stdout
    lines = [
        ["task", "info", "--task-id", "task_0001"],
        ["task", "info", "--task-id", "nope"],
        ["task", "stop", "--task-id", "task_0002"],
        "not json",
        ["--yes", "task", "stop", "--task-id", "task_0002"],
        ["task", "info", "--task-id", "task_0001", "--dry-run"],
        ["task", "info", "--bogus"],
        [],
        ["task", "info", "task_0001"],  # an id without its flag: 2, as on the command line
    ]
    stdin = "".join((l if isinstance(l, str) else json.dumps(l)) + "\n" for l in lines) + "\n"
    r = run("--yes", "batch", env=configured, stdin=stdin.encode())
    answers = [json.loads(l) for l in r.stdout.splitlines()]
    assert [a["exit"] for a in answers] == [0, 3, 2, 2, 0, 10, 1, 2, 2]
    assert answers[0]["envelope"]["data"]["taskId"] == "task_0001"
    assert volatile_free(answers[0]["envelope"]) == volatile_free(cli)
    # The batch's own --yes does not reach the lines; a line's own does.
    assert answers[2]["envelope"]["error"]["code"] == "NON_INTERACTIVE"
    assert len(sim.requests("/api/task/stop")) == 1
    assert answers[3]["error"].startswith("line 4: the line is not JSON")
    assert "unknown flag" in answers[6]["error"]
    assert answers[7]["error"] == "line 8: the line names no command"
    assert answers[8]["error"] == 'unexpected argument "task_0001" (did you mean --task-id task_0001?)'

    assert r.status == 3


def test_batch_refuses_to_nest(run, configured):
    r = run("batch", env=configured, stdin=b'["batch"]\n["mcp"]\n')
    answers = [json.loads(l) for l in r.stdout.splitlines()]
    assert [a["exit"] for a in answers] == [1, 1]
    assert "inside" in answers[0]["error"]


# One command line per kind of mistake the catalogue lists, run for real.
MISTAKES = {
    "unknown command or subcommand": [["task", "bogus"], ["bogus"]],
    "unknown flag": [["task", "info", "--bogus"], ["-x"]],
    "flag without its value": [["task", "info", "--task-id"]],
    "flag value that is not of the flag's type (integer, duration, boolean)":
        [["task", "list", "--limit", "abc"], ["task", "wait", "--task-id", "t", "--interval", "5"],
         ["task", "list", "--all=maybe"]],
    "wrong number of arguments": [["config", "get"], ["config", "get", "a", "b"]],
    "stray word to a command that takes none": [["task", "info", "x"]],
    "missing required flag": [["task", "info"], ["task", "data", "get", "--task-id", "t"]],
    "flag value the command refuses (a choice not offered, a number out of range, a bad --jq expression)":
        [["task", "data", "get", "--task-id", "t", "--data-key", "k", "--sampling-mode", "x"],
         ["task", "resource", "list", "--goods-back-category", "7"], ["task", "list", "--jq", ".["]],
}


def test_each_listed_mistake_exits_as_stated(catalogue, run, home, sim, tmp_path):
    listed = {m["mistake"]: m for m in catalogue["command_line_mistakes"]}
    assert set(listed) == set(MISTAKES)
    env = dict(home.env, QUOLL_BASE_URL=sim.url, QUOLL_API_KEY="k")
    for kind, lines in MISTAKES.items():
        for words in lines:
            r = run(*words, env=env)
            assert r.status == listed[kind]["status"], (kind, words, r)
            assert r.stdout == b"" and r.stderr, (kind, words)
            said = listed[kind]["output"]
            if said.startswith("one line"):
                assert r.stderr.count(b"\n") == 1 and r.stderr.endswith(b"\n"), (kind, words, r)
            elif said.startswith("INVALID_ARGUMENT envelope"):
                assert json.loads(r.stderr)["error"]["code"] == "INVALID_ARGUMENT", (kind, words)
            else:
                assert not r.stderr.startswith(b"{"), (kind, words)
    assert sim.requests() == []
    # The manual and the help topic say the same.
    man_dir = tmp_path / "man"
    man_dir.mkdir()
    assert run("__man", str(man_dir)).status == 0
    page = (man_dir / "quoll.1").read_text()
    topic = run("help", "exit-status").out
    for kind, m in listed.items():
        assert "  %d   %s\n" % (m["status"], kind) in topic
        assert kind.split(" (")[0] in page.replace("\\-", "-")
