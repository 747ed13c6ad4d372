"""The entry point and root command: help, version, parser failures."""
import json
import os

import pytest
from e2e_util import GLOBAL_FLAGS

ROOT_HELP = """Velmora CLI — manage projects, tasks, models and more.

Exit codes:
  0   Success
  1   General error (network, server 5xx, unexpected, command line the parser refuses)
  2   Invalid argument (stray word, missing required flag, value refused)
  3   Resource not found (404)
  4   Permission denied (401/403)
  5   Conflict / already exists (409)
  10  Dry-run passed (safe to execute without --dry-run)

Command-line mistakes: quoll help exit-status
Environment variables: quoll help environment

Usage:
  quoll [command]

Available Commands:
  auth        Authentication commands
  batch       Run commands read from standard input, one JSON array of words a line
  commands    List every command; --json describes each for scripts
  completion  Generate the autocompletion script for the specified shell
  config      Configuration commands
  help        Help about any command
  mcp         Serve the commands as tools to an agent (MCP over stdin/stdout)
  project     Project commands
  skill       Write SKILL.md, what an agent reads to use quoll
  task        Task commands

Flags:
      --api-key string    API key
      --base-url string   API base url
      --concurrency int   concurrency setting (default 4)
      --debug             enable debug logs
      --dry-run           preview the request without executing
  -h, --help              help for quoll
      --human             human readable output
      --jq string         filter data with a jq expression, one result per line (wins over --table)
      --log-file string   write logs to file
      --profile string    profile name
      --quiet             output key fields only
      --retry int         request retry count (default 3)
      --table             show lists as columns, objects as key: value lines (wins over --human, --quiet)
      --timeout string    request timeout, e.g. 30s
  -v, --version           version for quoll
      --yes               skip confirmation prompts

Use "quoll [command] --help" for more information about a command.
"""


AUTH_HELP = """Authentication commands

Usage:
  quoll auth [command]

Available Commands:
  login       Save API key locally
  logout      Remove local API key
  status      Show local auth status
  whoami      Get current user info from server

Flags:
  -h, --help   help for auth

""" + GLOBAL_FLAGS + """
Use "quoll auth [command] --help" for more information about a command.
"""


def test_no_arguments_prints_root_help_without_touching_config(run, home):
    r = run()
    assert (r.status, r.stdout.decode(), r.stderr) == (0, ROOT_HELP, b"")
    assert not os.path.exists(home.config_path)


@pytest.mark.parametrize("flag", ["--version", "-v"])
def test_version_document(run, flag, home):
    r = run(flag)
    assert r.status == 0 and r.stderr == b""
    doc = json.loads(r.stdout)
    assert doc["success"] is True and set(doc["data"]) == {"version", "commit", "date"}
    # Two-space indentation, fixed member order, one trailing newline.
    assert r.stdout.decode().startswith('{\n  "success": true,\n  "data": {\n    "version": ')
    assert r.stdout.endswith(b'"\n  }\n}\n')
    assert not os.path.exists(home.config_path)


@pytest.mark.parametrize(
    "args, stderr",
    [
        (["task", "--version"], "unknown flag: --version\n"),
        (["nosuch"], 'unknown command "nosuch" for "quoll"\n'),
        (["tsk"], 'unknown command "tsk" for "quoll"\n\nDid you mean this?\n\ttask\n\n'),
        (["hel"], 'unknown command "hel" for "quoll"\n'),
        (["task", "logs", "--retry", "abc"],
         'invalid argument "abc" for "--retry" flag: parsing "abc": invalid syntax\n'),
        (["task", "list", "--bogus"], "unknown flag: --bogus\n"),
        # A typo under a group is an error too, never the group's help with status 0.
        (["task", "lst"], 'unknown command "lst" for "quoll task"\n\nDid you mean this?\n\tlist\n\n'),
        (["auth", "nosuch"], 'unknown command "nosuch" for "quoll auth"\n'),
        (["task", "batch", "stp"],
         'unknown command "stp" for "quoll task batch"\n\nDid you mean this?\n\tstop\n\n'),
        (["task", "list", "--stauts", "3"], "unknown flag: --stauts\n\nDid you mean this?\n\t--status\n\n"),
        (["task", "info", "--task-id"], "flag needs an argument: --task-id\n"),
        (["config", "set", "base_url"], "accepts 2 arg(s), received 1\n"),
        (["config", "get"], "accepts 1 arg(s), received 0\n"),
        (["project", "info", "--data", "{}"], "unknown flag: --data\n"),
        (["task", "logs", "--task-id", "t", "--interval", "5"],
         'invalid duration "5" for --interval (use a unit, e.g. 5s)\n'),
        (["task", "wait", "--task-id", "t", "--interval", "1x"],
         'invalid duration "1x" for --interval (use a number and a unit, e.g. 2s, 500ms or 1m30s)\n'),
    ],
)
def test_parser_failures(run, home, args, stderr):
    r = run(*args)
    assert (r.status, r.stdout, r.stderr.decode()) == (1, b"", stderr)
    # Parser failures stop before the configuration is loaded.
    assert not os.path.exists(home.config_path)


@pytest.mark.parametrize(
    "args, stderr",
    [
        (["task", "info", "task_0006"], 'unexpected argument "task_0006" (did you mean --task-id task_0006?)\n'),
        (["task", "delete", "task_1", "--yes"], 'unexpected argument "task_1" (did you mean --task-id task_1?)\n'),
        (["task", "logs", "task_1", "--follow"], 'unexpected argument "task_1" (did you mean --task-id task_1?)\n'),
        (["project", "info", "PRO 1"], 'unexpected argument "PRO 1" (did you mean --project-id \'PRO 1\'?)\n'),
        (["task", "batch", "stop", "t1,t2"], 'unexpected argument "t1,t2" (did you mean --task-ids t1,t2?)\n'),
        # The one id flag of a command is the guess even when it is not required.
        (["task", "list", "PRO_1"], 'unexpected argument "PRO_1" (did you mean --project-id PRO_1?)\n'),
        (["auth", "status", "x"], 'unexpected argument "x"\n'),  # no id flag to suggest
        # Commands that take no word at all, the front doors among them.
        (["commands", "stray"], 'unexpected argument "stray"\n'),
        (["mcp", "stray"], 'unexpected argument "stray"\n'),
        (["batch", "stray"], 'unexpected argument "stray"\n'),
        (["skill", "stray"], 'unexpected argument "stray"\n'),
    ],
)
def test_a_stray_word_is_named_before_anything_is_sent(run, home, sim, configured, args, stderr):
    r = run(*args, env=configured)
    assert (r.status, r.stdout, r.stderr.decode()) == (2, b"", stderr)
    assert sim.requests() == []


@pytest.mark.parametrize("args", [["auth"], ["auth", "--help"], ["help", "auth"]])
def test_group_help(run, args):
    r = run(*args)
    assert (r.status, r.stdout.decode(), r.stderr) == (0, AUTH_HELP, b"")


def test_leaf_help_layout(run):
    r = run("config", "get", "--help")
    assert r.status == 0
    assert r.stdout.decode() == """Get value from current profile

Usage:
  quoll config get <key> [flags]

Examples:
  quoll config get base_url
  quoll config get timeout

Flags:
  -h, --help   help for get

""" + GLOBAL_FLAGS


def test_local_flag_shadows_global_in_help(run):
    out = run("task", "logs", "--help").stdout.decode()
    assert '      --timeout duration    max follow time, 0 means no limit\n' in out
    assert "request timeout, e.g. 30s" not in out
    assert '      --interval duration   poll interval when --follow (default 2s)\n' in out


def test_help_unknown_topic(run, home):
    r = run("help", "nosuch", "x")
    assert (r.status, r.stdout, r.stderr) == (1, b"", b'unknown command "nosuch" for "quoll"\n')
    r = run("help", "task", "lst")
    assert (r.status, r.stdout) == (1, b"")
    assert r.stderr == b'unknown command "lst" for "quoll task"\n\nDid you mean this?\n\tlist\n\n'


def test_broken_config_does_not_stop_help_or_version(run, home):
    os.makedirs(os.path.dirname(home.config_path), exist_ok=True)
    with open(home.config_path, "w") as f:
        f.write("current: [unterminated\n")
    assert run("--help").status == 0
    assert run("--version").status == 0
    r = run("config", "get", "timeout")
    assert r.status == 1 and r.stdout == b""
    assert r.stderr.decode().startswith("read config failed: ")
    assert r.stderr.count(b"\n") == 1


def test_bash_completion_script_completes_subcommands(run, home, tmp_path, quoll_bin):
    import subprocess
    script = run("completion", "bash").stdout.decode()
    assert script
    path = tmp_path / "c.bash"
    path.write_text(script)
    env = dict(home.env)
    env["PATH"] = os.path.dirname(quoll_bin) + os.pathsep + env.get("PATH", "")
    driver = f"""
source {path}
COMP_WORDS=(quoll task lo); COMP_CWORD=2; COMP_LINE="quoll task lo"; COMP_POINT=${{#COMP_LINE}}
fn=$(complete -p quoll | sed -E 's/.*-F ([^ ]+).*/\\1/')
$fn quoll lo task
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    out = subprocess.run(["bash", "-c", driver], env=env, capture_output=True, timeout=30)
    assert out.stdout.decode().split() == ["logs"], out.stderr.decode()
