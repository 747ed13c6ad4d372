"""What a packaging build relies on: man pages and completion scripts generated
without any configuration, the version stamp, and the install tree."""
import gzip
import json
import os
import re
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def bare_env(**extra):
    """No HOME, no XDG_CONFIG_HOME: anything that looks for a configuration fails."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
    env.update(extra)
    return env


def build_dir():
    d = os.environ.get("QUOLL_BUILD_DIR")
    if not d or not os.path.isdir(d):
        pytest.skip("QUOLL_BUILD_DIR not set: needs the build tree")
    return d


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(quoll VERSION ([0-9.]+)", f.read()).group(1)


@pytest.fixture
def man_pages(quoll_bin, tmp_path):
    out = tmp_path / "man"
    out.mkdir()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    p = subprocess.run([quoll_bin, "__man", str(out)], env=bare_env(), cwd=cwd, capture_output=True)
    assert (p.returncode, p.stderr) == (0, b"")
    assert os.listdir(cwd) == []
    return {name: (out / name).read_text(encoding="utf-8") for name in os.listdir(out)}


def sections(page):
    return re.findall(r'^\.SH "([^"]*)"', page, re.M)


def section(page, title):
    m = re.search(r'^\.SH "%s"\n(.*?)(?=^\.SH |\Z)' % re.escape(title), page, re.M | re.S)
    assert m, title
    return m.group(1)


def test_man_pages_cover_the_tree_with_the_programs_sections(man_pages, quoll_bin, tmp_path):
    root = man_pages["quoll.1"]
    assert sections(root) == ["NAME", "SYNOPSIS", "DESCRIPTION", "GLOBAL OPTIONS", "COMMANDS",
                              "EXIT STATUS", "ENVIRONMENT", "FILES", "SEE ALSO"]
    # One page per command and per group, named under SEE ALSO; help and hidden
    # commands have none. COMMANDS lists the runnable ones.
    listed = re.findall(r"see (quoll-[a-z-]+)\(1\)", root.replace("\\-", "-"))
    see_also = re.findall(r"^\.BR (\S+) \(1\)", section(root, "SEE ALSO").replace("\\-", "-"), re.M)
    assert sorted(p + ".1" for p in see_also) == sorted(n for n in man_pages if n != "quoll.1")
    assert set(listed) < set(see_also)
    assert {"quoll-task-logs.1", "quoll-auth-login.1", "quoll-config-profile-set.1", "quoll-task.1",
            "quoll-task-batch.1", "quoll-config-profile.1"} <= set(man_pages)
    assert not any(n in man_pages for n in ("quoll-help.1", "quoll-__man.1", "quoll-__examples.1"))
    # A group's page names each of its subcommands' pages, and nothing else.
    for group in set(see_also) - set(listed):
        page = man_pages[group + ".1"].replace("\\-", "-")
        assert sections(page) == ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "SEE ALSO"], group
        children = sorted(p for p in see_also if p.startswith(group + "-") and "-" not in p[len(group) + 1:])
        assert sorted(re.findall(r"see (quoll-[a-z-]+)\(1\)", section(page, "COMMANDS"))) == children, group
    task = man_pages["quoll-task.1"].replace("\\-", "-")
    assert "\\fBquoll task batch\\fR\nBatch task operations; see quoll-task-batch(1)." in task

    exit_codes = re.findall(r"^\.B (\d+)$", section(root, "EXIT STATUS"), re.M)
    assert exit_codes == ["0", "1", "2", "3", "4", "5", "10"]
    env = section(root, "ENVIRONMENT").replace("\\-", "-")
    for var in ("QUOLL_PROFILE", "QUOLL_BASE_URL", "QUOLL_API_KEY", "QUOLL_TIMEOUT", "QUOLL_RETRY",
                "QUOLL_CONCURRENCY", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                "NO_PROXY", "no_proxy", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"):
        assert re.search(r"\b%s\b" % var, env), var
    files = section(root, "FILES").replace("\\-", "-")
    assert "velmora/config.yaml" in files and "service=velmora-cli" in files
    for flag in ("profile", "base-url", "dry-run", "log-file", "version"):
        assert "\\fB\\-\\-%s\\fR" % flag.replace("-", "\\-") in section(root, "GLOBAL OPTIONS")

    logs = man_pages["quoll-task-logs.1"]
    assert logs.startswith('.TH "QUOLL\\-TASK\\-LOGS" "1" ')
    assert sections(logs) == ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXAMPLES", "OUTPUT",
                              "SEE ALSO"]
    assert "\\fB\\-\\-task\\-id\\fR \\fIstring\\fR" in section(logs, "OPTIONS")
    assert "quoll task logs \\-\\-task\\-id \\(dqtask_xxx\\(dq \\-\\-raw" in section(logs, "EXAMPLES")
    assert "\\-\\-raw, no" in section(logs, "OUTPUT")
    # The dry-run sentence names exactly the members of the preview.
    out = section(man_pages["quoll-task-list.1"], "OUTPUT").replace("\\-", "-")
    members = re.search(r"an object with the members (.*?); meta holds (.*?) only", out, re.S)
    named = re.split(r", | and ", re.sub(r" \([^)]*\)", "", members.group(1)))
    home = tmp_path / "h"
    p = subprocess.run([quoll_bin, "--dry-run", "task", "list", "--api-key", "k"], capture_output=True,
                       env=bare_env(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config")))
    assert p.returncode == 10, p.stderr
    preview = json.loads(p.stdout)
    assert sorted(named) == sorted(preview["data"])
    assert sorted(re.split(r", | and ", members.group(2))) == sorted(preview["meta"])
    # A local command names the members of its data.
    assert "saved_to" in section(man_pages["quoll-auth-login.1"], "OUTPUT")


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff is not installed")
def test_man_pages_render_without_warnings(man_pages, tmp_path):
    for name, page in sorted(man_pages.items()):
        p = subprocess.run(["groff", "-ww", "-z", "-man", "-Tutf8", "-rLL=60n"], input=page.encode(),
                           capture_output=True)
        assert (name, p.returncode, p.stderr) == (name, 0, b"")


@pytest.mark.parametrize("args", [["completion", "bash"], ["completion", "zsh"], ["completion", "fish"],
                                  ["completion", "powershell"], ["help", "environment"]])
def test_documentation_commands_need_no_configuration(quoll_bin, tmp_path, home, args):
    p = subprocess.run([quoll_bin] + args, env=bare_env(), cwd=tmp_path, capture_output=True)
    assert (p.returncode, p.stderr) == (0, b"")
    assert (b"__complete" if args[0] == "completion" else b"QUOLL_API_KEY") in p.stdout
    # With a home, nothing is created in it either.
    p = subprocess.run([quoll_bin] + args, env=home.env, cwd=tmp_path, capture_output=True)
    assert p.returncode == 0
    assert not os.path.exists(home.config_dir)
    assert os.listdir(tmp_path) == ["home"]


def test_help_environment_lists_what_the_man_page_lists(run, man_pages):
    r = run("help", "environment")
    assert r.status == 0 and r.stderr == b""
    listed = re.findall(r"^  (\S.*)$", r.out, re.M)
    man = re.findall(r"^\.TP\n\.B (.*)$", section(man_pages["quoll.1"], "ENVIRONMENT"), re.M)
    assert listed == [m.replace("\\-", "-") for m in man]
    assert "QUOLL_API_KEY" in listed and "DBUS_SESSION_BUS_ADDRESS" in listed
    # A word that is neither a command nor a topic is still unknown.
    r = run("help", "environments")
    assert r.status == 1 and r.err.startswith('unknown command "environments" for "quoll"')


def test_version_document_carries_the_build_stamp(run):
    build = build_dir()
    data = json.loads(run("--version").stdout)["data"]
    assert data["version"] == project_version()
    with open(os.path.join(build, "generated", "build_info.h"), encoding="utf-8") as f:
        stamped = dict(re.findall(r'#define QUOLL_(\w+) "(.*)"', f.read()))
    assert data == {"version": stamped["VERSION"], "commit": stamped["COMMIT"], "date": stamped["DATE"]}
    if os.path.exists(os.path.join(REPO, ".git")):
        assert re.fullmatch(r"[0-9a-f]{40}", data["commit"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", data["date"])


@pytest.mark.parametrize("checkout, epoch, want_date", [
    (True, None, "2021-03-04T05:06:07Z"),   # the commit's date
    (True, "0", "1970-01-01T00:00:00Z"),    # SOURCE_DATE_EPOCH wins
    (False, "86400", "1970-01-02T00:00:00Z"),
    (False, None, "unknown"),
])
def test_build_info_script(tmp_path, checkout, epoch, want_date):
    src = tmp_path / "src"
    src.mkdir()
    commit = "none"
    if checkout:
        genv = dict(os.environ, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@example.com",
                    GIT_COMMITTER_NAME="a", GIT_COMMITTER_EMAIL="a@example.com",
                    GIT_COMMITTER_DATE="2021-03-04T05:06:07+00:00", GIT_AUTHOR_DATE="2000-01-01T00:00:00+00:00")
        subprocess.run(["git", "init", "-q", str(src)], check=True, env=genv)
        subprocess.run(["git", "-C", str(src), "commit", "-q", "--allow-empty", "-m", "x"], check=True, env=genv)
        commit = subprocess.run(["git", "-C", str(src), "rev-parse", "HEAD"], check=True,
                                capture_output=True, text=True).stdout.strip()
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    out = tmp_path / "build_info.h"
    subprocess.run(["cmake", "-DVERSION=9.8.7", "-DSOURCE_DIR=%s" % src, "-DOUT=%s" % out,
                    "-P", os.path.join(REPO, "cmake", "build_info.cmake")], check=True, env=env)
    text = out.read_text()
    assert '#define QUOLL_VERSION "9.8.7"' in text
    assert '#define QUOLL_COMMIT "%s"' % commit in text
    assert '#define QUOLL_DATE "%s"' % want_date in text


def test_install_tree_holds_binary_completions_and_man_pages(tmp_path):
    build = build_dir()
    prefix = tmp_path / "p"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True)
    files = sorted(os.path.relpath(os.path.join(d, f), prefix)
                   for d, _, fs in os.walk(prefix) for f in fs)
    man = [f for f in files if f.startswith("share/man/man1/")]
    examples = [f for f in files if f.startswith("share/doc/quoll/examples/")]
    assert [f for f in files if f not in man and f not in examples] == [
        "bin/quoll",
        "lib/quoll/libquoll-re2.so",
        "share/bash-completion/completions/quoll",
        "share/doc/quoll/SKILL.md",
        "share/fish/vendor_completions.d/quoll.fish",
        "share/zsh/vendor-completions/_quoll",
    ]
    assert "share/doc/quoll/examples/copy.json" in examples
    for f in examples:
        with open(prefix / f, encoding="utf-8") as doc:
            assert isinstance(json.load(doc), dict), f
    assert "share/man/man1/quoll.1.gz" in man and "share/man/man1/quoll-task-logs.1.gz" in man
    assert all(f.endswith(".1.gz") for f in man)
    with gzip.open(prefix / "share/man/man1/quoll.1.gz", "rt") as f:
        assert f.read().startswith('.TH "QUOLL" "1"')


@pytest.fixture
def installed(quoll_bin, tmp_path):
    """The build tree installed under a fresh prefix, and an environment whose PATH
    finds `quoll` there."""
    prefix = tmp_path / "p"
    subprocess.run(["cmake", "--install", build_dir(), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    home = tmp_path / "h"
    home.mkdir()
    env = bare_env(PATH="%s:%s" % (prefix / "bin", os.environ.get("PATH", "/usr/bin:/bin")),
                   HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
    return prefix / "share", env


def test_the_installed_binary_finds_its_pattern_engine(installed):
    # A pattern the engine refuses is refused in its own words: the library was loaded.
    share, env = installed
    env = dict(env, QUOLL_BASE_URL="http://127.0.0.1:9", QUOLL_API_KEY="k")
    p = subprocess.run(["quoll", "task", "logs", "--task-id", "t", "--grep", "(x"], env=env, capture_output=True)
    assert p.returncode == 2, p
    assert json.loads(p.stderr)["error"]["message"].startswith("--grep is no regular expression: missing )")


def test_installed_completion_files_load_and_complete(installed):
    share, env = installed
    bash = ('source %s/bash-completion/completions/quoll; COMP_WORDS=(quoll ta); COMP_CWORD=1; COMP_LINE="quoll ta"; COMP_POINT=8; '
            '__quoll_complete; printf "%%s\\n" "${COMPREPLY[@]}"; complete -p quoll' % share)
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", bash], env=env, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "task\ncomplete -o default -F __quoll_complete quoll\n"

    if shutil.which("fish"):
        p = subprocess.run(["fish", "--no-config", "-c", "source %s/fish/vendor_completions.d/quoll.fish; complete -C 'quoll pro'" % share],
                           env=env, capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        assert p.stdout.split("\t")[0] == "project"

    if shutil.which("zsh"):
        # Found through $fpath as the installed file is, and bound to quoll by compinit.
        script = ("fpath=(%s $fpath); autoload -U compinit; compinit -u -d $HOME/zcd; "
                  "print -r -- $_comps[quoll]; autoload -U +X _quoll && print loaded" % (share / "zsh" / "vendor-completions"))
        p = subprocess.run(["zsh", "-f", "-c", script], env=env, capture_output=True, text=True)
        assert p.returncode == 0, p.stderr
        assert p.stdout == "_quoll\nloaded\n"
