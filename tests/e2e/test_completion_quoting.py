"""Stored profile names completed in real interactive shells (bash, zsh, fish in
tmux): Tab inserts the name so that Enter passes it as one word, intact, with
nothing run or expanded on the way; names no shell can carry are not offered."""
import os
import shutil
import subprocess
import time

import pytest

# (name, what to type before Tab). Each typed prefix picks one name.
HOSTILE = [
    ("my dev", "my"),
    ("x$(touch pwned1)", "x"),
    ("b`touch pwned2`", "b"),
    ("c;touch pwned3", "c"),
    ("r>pwned4", "r"),
    ("h$HOME", "h"),
    ("g*", "g"),             # a file gfile lies in the working folder
    ("e{1,2}", "e"),
    ("k!!", "k"),
    ("Bit's", "B"),
    ('q"uote', "q"),
    ("La\\b", "L"),
    ("j:q=r", "j"),
    ("ü ñ", "ü"),
]
# The same names completed after a quote or a backslash the user typed.
QUOTED = [
    ("my dev", "'m"),
    ("my dev", "my\\ d"),
    ("x$(touch pwned1)", '"x'),
    ("k!!", '"k'),
    ("Bit's", "'B"),
    ('q"uote', '"q'),
    ("La\\b", "'L"),
]
# Names that would come back as other names: never offered.
UNSAYABLE = ["n\nl", "t\tb", "z\x1b[2J"]


def yaml_quote(s):
    out = '"'
    for ch in s:
        if ch in '"\\':
            out += "\\" + ch
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out += "\\x%02x" % ord(ch)
        else:
            out += ch
    return out + '"'


@pytest.fixture
def stored_names(home, run):
    """A configuration holding every name of the table as a profile."""
    assert run("config", "list").status == 0  # creates the file
    lines = ["current: prod", "profiles:"]
    for name in ["prod"] + [n for n, _ in HOSTILE] + UNSAYABLE:
        lines.append("    %s:" % yaml_quote(name))
        lines.append("        base_url: http://127.0.0.1:9")
    with open(home.config_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    listed = run("config", "profile", "list").json()["data"]["profiles"]
    assert sorted(p["name"] for p in listed) == sorted(["prod"] + [n for n, _ in HOSTILE] + UNSAYABLE)
    return home


def test_backend_leaves_out_names_with_control_characters(run, stored_names):
    out = run("__complete", "config", "profile", "use", "").out.split("\n")
    assert out[-2:] == [":4", ""]
    assert sorted(out[:-2]) == sorted(["prod"] + [n for n, _ in HOSTILE])
    assert run("__complete", "--profile", "t").out == ":4\n"


class Tmux:
    def __init__(self, tmp_path, env, command):
        self.sock = "quoll-e2e-%d-%d" % (os.getpid(), id(self))
        self.env = env
        subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", "new-session", "-d", "-x", "250", "-y", "50",
                        command], env=env, check=True, cwd=tmp_path)

    def keys(self, *keys, literal=False):
        subprocess.run(["tmux", "-L", self.sock, "send-keys"] + (["-l"] if literal else []) + list(keys),
                       env=self.env, check=True)

    def screen(self):
        return subprocess.run(["tmux", "-L", self.sock, "capture-pane", "-p", "-J"], env=self.env,
                              capture_output=True, text=True, check=True).stdout

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], env=self.env, capture_output=True)


def wait_for(check, what, timeout=20.0, screen=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    pytest.fail("timed out waiting for %s%s" % (what, "; the screen:\n" + screen() if screen else ""))


# Per shell: the command that starts it, then lines that load the completion script
# from $SCRIPT and make `quoll` a function that records its words in $ARGS (the
# completion back-end still reaches the program).
SHELLS = {
    "bash": ("bash --norc --noprofile -i", [
        "PS1='READY> '; HISTFILE=/dev/null",
        "source \"$SCRIPT\"",
        "quoll() { if [[ $1 == __complete ]]; then command quoll \"$@\"; "
        "else printf '[%s]' \"$@\" >>\"$ARGS\"; echo >>\"$ARGS\"; fi; }",
    ]),
    "zsh": ("zsh -f -i", [
        "PS1='READY> '; autoload -U compinit; compinit -u -D",
        "source \"$SCRIPT\"",
        "quoll() { if [[ $1 == __complete ]]; then command quoll \"$@\"; "
        "else printf '[%s]' \"$@\" >>\"$ARGS\"; echo >>\"$ARGS\"; fi; }",
    ]),
    "fish": ("fish --no-config -i", [
        "function fish_prompt; echo -n 'READY> '; end; set -g fish_greeting; "
        "set -g fish_autosuggestion_enabled 0",
        "source $SCRIPT",
        "function quoll; if test \"$argv[1]\" = __complete; command quoll $argv; "
        "else; printf '[%s]' $argv >>$ARGS; echo >>$ARGS; end; end",
    ]),
}


@pytest.mark.parametrize("shell", sorted(SHELLS))
def test_tab_then_enter_passes_the_stored_name_intact(shell, run, stored_names, tmp_path, quoll_bin):
    if shutil.which(shell) is None or shutil.which("tmux") is None:
        pytest.skip("%s or tmux is not installed" % shell)
    start, setup = SHELLS[shell]
    work = tmp_path / "cwd"
    work.mkdir()
    (work / "gfile").write_text("")
    script = tmp_path / "completion"
    script.write_text(run("completion", shell).out)
    args = tmp_path / "args"
    args.write_text("")
    env = dict(stored_names.env, PATH=os.path.dirname(quoll_bin) + os.pathsep + os.environ.get("PATH", ""),
               SCRIPT=str(script), ARGS=str(args), TERM="xterm-256color", LC_ALL="C.UTF-8")
    t = Tmux(work, env, start)
    try:
        for command in setup:
            t.keys(command, literal=True)
            t.keys("Enter")
        wait_for(lambda: t.screen().count("READY> ") >= 2, "%s to start" % shell, screen=t.screen)

        def cleared():
            t.keys("clear", "Enter")
            wait_for(lambda: t.screen().strip() == "READY>", "a clear screen", screen=t.screen)

        def line():
            text = t.screen().replace("\n", "")
            at = text.rfind("READY> ")
            return text[at:].rstrip() if at >= 0 else ""

        cleared()
        for i, (name, typed) in enumerate(HOSTILE + QUOTED):
            typed_line = "READY> quoll config profile use " + typed
            t.keys("quoll config profile use " + typed, literal=True)
            wait_for(lambda: line() == typed_line, "the typed line", screen=t.screen)
            t.keys("Tab")

            # The completed word has been inserted once the line grew and settled.
            def settled():
                first = line()
                if len(first) <= len(typed_line):
                    return None
                time.sleep(0.3)
                return first if line() == first else None

            inserted = wait_for(settled, "%s to complete %r" % (shell, name), screen=t.screen)
            t.keys("Enter")
            wait_for(lambda: args.read_text(encoding="utf-8").count("\n") > i, "the command to run",
                     screen=t.screen)
            recorded = args.read_text(encoding="utf-8").splitlines()[i]
            assert recorded == "[config][profile][use][%s]" % name, (shell, name, inserted)
            cleared()
        # Nothing ran: no file made by a command substitution or a redirection.
        assert sorted(os.listdir(work)) == ["gfile"]
    finally:
        t.close()
