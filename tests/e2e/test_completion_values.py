"""Completion of values (setting keys, profile names, enumerated flags) through
the real bash, zsh and fish scripts, and config list."""
import json
import os
import subprocess

import pytest

KEYS = ["base_url", "api_key", "timeout", "retry", "concurrency"]


def shell_env(home, quoll_bin):
    env = dict(home.env)
    env["PATH"] = os.path.dirname(quoll_bin) + os.pathsep + env.get("PATH", "")
    return env


def bash_complete(run, home, tmp_path, quoll_bin, line, words):
    path = tmp_path / "c.bash"
    path.write_text(run("completion", "bash").out)
    quoted = " ".join("'%s'" % w for w in words)
    driver = f"""
source {path}
COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; COMP_LINE='{line}'; COMP_POINT=${{#COMP_LINE}}
__quoll_complete
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    out = subprocess.run(["bash", "--norc", "--noprofile", "-c", driver], env=shell_env(home, quoll_bin),
                         capture_output=True, timeout=30)
    return out.stdout.decode().split()


def zsh_complete(run, home, tmp_path, quoll_bin, words):
    path = tmp_path / "c.zsh"
    path.write_text(run("completion", "zsh").out)
    quoted = " ".join("'%s'" % w for w in words)
    # _describe receives the candidates as "name:description" in the named array.
    driver = f"""
compdef() {{ : }}
_describe() {{ print -rl -- "${{(@P)4}}" }}
_files() {{ print FILES }}
source {path}
words=({quoted}); CURRENT={len(words)}; PREFIX='{words[-1]}'
__quoll_complete
"""
    out = subprocess.run(["zsh", "-f", "-c", driver], env=shell_env(home, quoll_bin),
                         capture_output=True, timeout=30)
    return out.stdout.decode().splitlines()


def fish_complete(run, home, tmp_path, quoll_bin, line):
    path = tmp_path / "c.fish"
    path.write_text(run("completion", "fish").out)
    driver = f"source {path}; complete -C '{line}'"
    out = subprocess.run(["fish", "--no-config", "-c", driver], env=shell_env(home, quoll_bin),
                         capture_output=True, timeout=30)
    return out.stdout.decode().splitlines()


def test_config_get_completes_the_five_keys_in_every_shell(run, home, tmp_path, quoll_bin):
    assert bash_complete(run, home, tmp_path, quoll_bin, "quoll config get ", ["quoll", "config", "get", ""]) == KEYS
    assert bash_complete(run, home, tmp_path, quoll_bin, "quoll config set re", ["quoll", "config", "set", "re"]) == ["retry"]
    zsh = zsh_complete(run, home, tmp_path, quoll_bin, ["quoll", "config", "get", ""])
    assert [line.split(":")[0] for line in zsh] == KEYS
    assert "timeout:request timeout, e.g. 30s" in zsh
    fish = fish_complete(run, home, tmp_path, quoll_bin, "quoll config get ")
    assert [line.split("\t")[0] for line in fish] == sorted(KEYS)
    # the second argument of get is not completed: no keys, no file names
    assert bash_complete(run, home, tmp_path, quoll_bin, "quoll config get retry ",
                         ["quoll", "config", "get", "retry", ""]) == []


def test_profile_names_complete_without_creating_the_config(run, home, tmp_path, quoll_bin):
    r = run("__complete", "--profile", "")
    assert r.status == 0 and r.out == ":4\n"
    assert not os.path.exists(home.config_path)

    for name in ("dev", "staging"):
        assert run("config", "profile", "set", name).status == 0
    before = home.read_config()
    assert run("__complete", "config", "profile", "use", "").out == "dev\nprod\nstaging\n:4\n"
    assert run("__complete", "task", "list", "--profile", "st").out == "staging\n:4\n"
    assert run("__complete", "--profile=d").out == "--profile=dev\n:4\n"
    fish = fish_complete(run, home, tmp_path, quoll_bin, "quoll config profile use ")
    assert fish == ["dev", "prod", "staging"]
    assert home.read_config() == before


@pytest.mark.parametrize("words, expected", [
    (["task", "list", "--status", ""],
     ["1\tcreated", "2\tpending", "3\trunning", "4\tdeploying", "5\tfinished", "6\tfailed", "7\tstopped"]),
    (["task", "list", "--status", "3,5,"],
     ["3,5,1\tcreated", "3,5,2\tpending", "3,5,3\trunning", "3,5,4\tdeploying", "3,5,5\tfinished",
      "3,5,6\tfailed", "3,5,7\tstopped"]),
    (["task", "list", "--status=6"], ["--status=6\tfailed"]),
    (["task", "resource", "list", "--goods-back-category", ""], ["3\ttrain", "4\tdev"]),
    (["task", "data", "get", "--sampling-mode", "a"], ["accelerate\tsampled down to --max-data-points"]),
    (["task", "wait", "--for", "r"], ["running\trunning (or already finished)"]),
    (["task", "wait", "--for", "5,6"], ["5,6\tfailed"]),
])
def test_enumerated_flags_complete_their_values(run, home, words, expected):
    r = run("__complete", *words)
    assert r.out.splitlines() == expected + [":4"]


def test_flags_without_values_still_fall_back_to_the_shell(run, home):
    assert run("__complete", "task", "list", "--tag", "").out == ":0\n"


def test_help_lists_the_new_flags(run, home):
    out = run("task", "list", "--help").out
    assert "      --all " in out and "      --jq string " in out and "      --table " in out
    assert "list        Show the settings in use and where each comes from" in run("config", "--help").out


# ----- config list --------------------------------------------------------------


def settings(r):
    return {s["key"]: (s["value"], s["source"]) for s in json.loads(r.stdout)["data"]["settings"]}


def test_config_list_shows_values_and_sources(run, home):
    assert run("config", "profile", "set", "prod", "--retry", "5", "--api-key", "file-key-9876").status == 0
    env = dict(home.env, QUOLL_TIMEOUT=" 10s ")
    r = run("config", "list", "--concurrency", "8", env=env)
    assert r.status == 0, r
    data = json.loads(r.stdout)["data"]
    assert data["config_file"] == home.config_path and data["profile"] == "prod"
    assert data["profile_source"] == "file (current)" and data["profile_stored"] is True
    assert settings(r) == {
        "base_url": ("https://dev.velmora.cn/dev-api", "default"),
        "api_key": ("****9876", "file (profile prod)"),
        "timeout": ("10s", "env QUOLL_TIMEOUT"),
        "retry": (5, "file (profile prod)"),
        "concurrency": (8, "flag"),
    }
    assert b"file-key" not in r.stdout

    r = run("config", "list", "--api-key", "abc", "--retry", "0", env=dict(home.env, QUOLL_CONCURRENCY="x"))
    s = settings(r)
    assert s["api_key"] == ("****", "flag")
    assert s["retry"] == (3, "default")  # a zero normalises to the default
    assert s["concurrency"] == (4, "file (profile prod)")


def test_missing_profile_gives_a_notice(run, home):
    run("config", "list")
    r = run("config", "list", "--profile", "nosuch")
    assert r.status == 0
    assert r.err == 'notice: profile "nosuch" is not in %s; using the built-in defaults\n' % home.config_path
    assert json.loads(r.stdout)["data"]["profile_stored"] is False
    r = run("config", "get", "timeout", env=dict(home.env, QUOLL_PROFILE="gone"))
    assert r.err.startswith('notice: profile "gone" is not in ')
    assert json.loads(r.stdout)["data"]["profile"] == "gone"
    assert json.loads(run("config", "list", env=dict(home.env, QUOLL_PROFILE="gone")).stdout)["data"][
        "profile_source"] == "env QUOLL_PROFILE"
    # an existing profile, and config set (which creates it), stay quiet
    assert run("config", "list", "--profile", "prod").stderr == b""
    assert run("config", "set", "retry", "4", "--profile", "fresh").stderr == b""


def test_config_list_table(run, home):
    r = run("config", "list", "--table")
    assert r.status == 0
    lines = r.out.splitlines()
    assert lines[0].split() == ["KEY", "VALUE", "SOURCE"]
    assert lines[3] == "timeout      30s                             file (profile prod)"
