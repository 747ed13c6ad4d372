"""The config command group and the root pre-run, end to end on the binary."""
import json
import os
import stat

import pytest

FIRST_RUN = (
    "current: prod\n"
    "profiles:\n"
    "    prod:\n"
    '        base_url: ""\n'
    '        api_key: ""\n'
    "        timeout: 30s\n"
    "        retry: 3\n"
    "        concurrency: 4\n"
)
DEFAULT_BASE_URL = "https://dev.velmora.cn/dev-api"


def envelope(r):
    stream = r.stdout if r.status == 0 else r.stderr
    return json.loads(stream)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def test_first_run_creates_folder_and_file(run, home):
    r = run("config", "get", "base_url")
    assert r.status == 0, r.stderr
    assert read(home.config_path) == FIRST_RUN
    assert stat.S_IMODE(os.stat(home.config_path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(home.config_path)).st_mode) == 0o755
    assert r.stdout.decode() == (
        "{\n"
        '  "success": true,\n'
        '  "data": {\n'
        '    "key": "base_url",\n'
        '    "profile": "prod",\n'
        f'    "value": "{DEFAULT_BASE_URL}"\n'
        "  },\n"
        '  "meta": {\n'
        '    "command": "quoll config get",\n'
        '    "profile": "prod"\n'
        "  },\n"
        '  "error": null\n'
        "}\n"
    )


@pytest.mark.parametrize(
    "args, status, data_or_error",
    [
        (["set", " RETRY ", "7"], 0, {"key": "retry", "profile": "prod", "value": "7"}),
        (["set", "timeout", ""], 0, {"key": "timeout", "profile": "prod", "value": ""}),
        (["set", "timeout", " 0 "], 0, {"key": "timeout", "profile": "prod", "value": "0"}),
        (["set", "timeout", "1m30s"], 0, {"key": "timeout", "profile": "prod", "value": "1m30s"}),
        (["set", "api_key", "k1"], 0, {"key": "api_key", "profile": "prod"}),
        (["set", "base_url", "HTTP://h.example"], 0, {"key": "base_url", "profile": "prod", "value": "HTTP://h.example"}),
        (["set", "base_url", ""], 0, {"key": "base_url", "profile": "prod", "value": ""}),
        (["set", "retry", "0"], 2, ("retry must be positive integer", "e.g. quoll config set retry 5")),
        (["set", "retry", "5x"], 2, ("retry must be positive integer", "e.g. quoll config set retry 5")),
        (["set", "retry", "--", "-1"], 2, ("retry must be positive integer", "e.g. quoll config set retry 5")),
        (["set", "retry", "101"], 2, ("retry must be at most 100", "e.g. quoll config set retry 5")),
        (["set", "retry", "99999999999999999999"], 2, ("retry must be positive integer", "e.g. quoll config set retry 5")),
        (["set", "concurrency", "abc"], 2, ("concurrency must be positive integer", "e.g. quoll config set concurrency 8")),
        (["set", "concurrency", "65"], 2, ("concurrency must be at most 64", "e.g. quoll config set concurrency 8")),
        (["set", "timeout", "30"], 2, ('invalid timeout "30": a duration needs its unit (ms, s, m, h)', "e.g. quoll config set timeout 30s")),
        (["set", "timeout", "30 s"], 2, ('invalid timeout "30 s": a duration needs its unit (ms, s, m, h)', "e.g. quoll config set timeout 30s")),
        (["set", "timeout", "--", "-5s"], 2, ("timeout must not be negative", "e.g. quoll config set timeout 30s")),
        (["set", "timeout", "25h"], 2, ("timeout must be at most 24h (0 means no limit)", "e.g. quoll config set timeout 30s")),
        (["set", "timeout", "10us"], 2, ("timeout must be at least 1ms (0 means no limit)", "e.g. quoll config set timeout 30s")),
        (["set", "base_url", "velmora.example.com/prod-api"], 2, ("base_url must start with https:// or http://", "e.g. quoll config set base_url https://velmora.example.com/prod-api")),
        (["set", "base_url", "ftp://h.example"], 2, ("base_url must start with https:// or http://", "e.g. quoll config set base_url https://velmora.example.com/prod-api")),
        (["set", "base_url", "https://h.example/a b"], 2, ("base_url must not contain spaces or control characters", "e.g. quoll config set base_url https://velmora.example.com/prod-api")),
        (["set", "base_url", "https://"], 2, ("base_url must name a host", "e.g. quoll config set base_url https://velmora.example.com/prod-api")),
        (["set", "foo", "1"], 2, ('unsupported key "foo"', "usage: quoll config set <key> <value>")),
        (["profile", "set", "p", "--timeout", "30"], 2, ('invalid timeout "30": a duration needs its unit (ms, s, m, h)', "e.g. quoll config profile set <name> --timeout 30s")),
        (["profile", "set", "p", "--base-url", "h.example"], 2, ("base_url must start with https:// or http://", "e.g. quoll config profile set <name> --base-url https://velmora.example.com/prod-api")),
        (["profile", "set", "p", "--retry", "1000"], 2, ("retry must be at most 100", "e.g. quoll config profile set <name> --retry 5")),
        (["profile", "set", "p", "--retry", "0", "--timeout", "2m"], 0, {"profile": "p", "current": True}),
        (["profile", "use", "nope"], 2, ('profile "nope" not found', "usage: quoll config profile use <name>")),
    ],
)
def test_config_set_and_refusals(run, home, args, status, data_or_error):
    run("config", "profile", "list")  # create the file
    before = read(home.config_path)
    r = run("config", *args)
    assert r.status == status, r.stderr
    env = envelope(r)
    if status == 0:
        assert env["data"] == data_or_error
    else:
        message, hint = data_or_error
        assert env["error"] == {"code": "INVALID_ARGUMENT", "message": message, "hint": hint,
                                "retryable": False}
        assert read(home.config_path) == before  # nothing written


def test_set_values_land_in_file(run, home):
    assert run("config", "set", "retry", "5").status == 0
    assert run("config", "set", "timeout", "").status == 0
    assert run("config", "set", "api_key", "secret-1").status == 0
    text = read(home.config_path)
    assert "        retry: 5\n" in text
    assert "        timeout: 30s\n" in text
    assert "        api_key: secret-1\n" in text
    # Saving again without a change writes identical bytes.
    assert run("config", "set", "retry", "5").status == 0
    assert read(home.config_path) == text


@pytest.mark.parametrize("args, command", [
    (["set", "api_key", "sk-plain"], "quoll config set"),
    (["profile", "set", "prod", "--api-key", "sk-plain"], "quoll config profile set"),
    (["profile", "set", "other", "--api-key", "sk-plain", "--retry", "4"], "quoll config profile set"),
])
def test_a_key_written_to_the_file_is_said_on_stderr(run, home, args, command):
    r = run("config", *args)
    assert r.status == 0, r
    assert r.err == ("notice: %s does not use the keyring; the API key is stored in %s\n"
                     % (command, home.config_path))
    assert "        api_key: sk-plain\n" in read(home.config_path)
    assert b"sk-plain" not in r.stdout + r.stderr
    # Nothing to say when no key is written.
    for quiet in (["set", "api_key", ""], ["set", "retry", "5"], ["profile", "set", "prod", "--retry", "5"]):
        r = run("config", *quiet)
        assert (r.status, r.err) == (0, ""), (quiet, r)


def test_get_shows_effective_values(run, home):
    env = dict(home.env, QUOLL_TIMEOUT=" 10s ", QUOLL_RETRY="7")
    assert envelope(run("config", "get", "timeout", env=env))["data"]["value"] == "10s"
    assert envelope(run("config", "get", "retry", env=env))["data"]["value"] == 7
    assert envelope(run("config", "get", "retry", "--retry", "3", env=env))["data"]["value"] == 3
    r = run("config", "get", "color")
    assert r.status == 2
    assert envelope(r)["error"]["input"] == {"key": "color"}
    assert envelope(r)["error"]["hint"] == "supported keys: base_url, api_key, timeout, retry, concurrency"


def test_profiles_set_use_list(run, home):
    assert run("config", "profile", "set", "dev", "--base-url", " http://dev.example ", "--retry", "0").status == 0
    assert run("config", "profile", "set", "Dev.2", "--timeout", "1m").status == 0
    r = run("config", "profile", "list", "--profile", "dev")
    # dev was created while prod named no base URL, so dev became current; Dev.2
    # was created next to dev, which names one.
    assert envelope(r)["data"] == {"profiles": [
        {"base_url": "", "concurrency": 4, "current": False, "name": "Dev.2", "retry": 3, "timeout": "1m"},
        {"base_url": "http://dev.example", "concurrency": 4, "current": True, "name": "dev", "retry": 3,
         "timeout": "30s"},
        {"base_url": "", "concurrency": 4, "current": False, "name": "prod", "retry": 3, "timeout": "30s"},
    ]}
    assert envelope(run("config", "profile", "use", " Dev.2 "))["data"] == {"current": "Dev.2"}
    assert read(home.config_path).startswith("current: Dev.2\n")
    # Only --concurrency given: the other fields keep their stored values.
    assert run("config", "profile", "set", "dev", "--concurrency", "9").status == 0
    dev = [p for p in envelope(run("config", "profile", "list"))["data"]["profiles"] if p["name"] == "dev"][0]
    assert (dev["base_url"], dev["concurrency"], dev["current"]) == ("http://dev.example", 9, False)


@pytest.mark.parametrize("before, args, current, made_current", [
    # Created while the current profile names no platform: the new one is meant.
    ([], ["sim", "--base-url", "http://127.0.0.1:9"], "sim", True),
    ([], ["sim"], "sim", True),
    # The current profile names its own base URL: it stays current.
    ([["config", "set", "base_url", "http://own.example"]], ["sim", "--base-url", "http://127.0.0.1:9"],
     "prod", False),
    # An existing profile is only updated, wherever the current one points.
    ([["config", "profile", "set", "old", "--retry", "2"], ["config", "profile", "use", "prod"]],
     ["old", "--base-url", "http://127.0.0.1:9"], "prod", False),
    # Setting the current profile itself.
    ([], ["prod", "--base-url", "http://127.0.0.1:9"], "prod", True),
])
def test_created_profile_becomes_current_when_the_current_names_no_url(run, home, before, args, current,
                                                                      made_current):
    for words in before:
        assert run(*words).status == 0
    r = run("config", "profile", "set", *args)
    assert r.status == 0, r.stderr
    assert envelope(r)["data"] == {"profile": args[0], "current": made_current}
    assert read(home.config_path).startswith("current: %s\n" % current)


def test_set_with_profile_flag_changes_that_profile_only(run, home):
    r = run("config", "set", "timeout", "45s", "--profile", "dev")
    assert envelope(r)["data"]["profile"] == "dev"
    text = read(home.config_path)
    assert text.startswith("current: prod\n")
    assert "    dev:\n" in text and "        timeout: 45s\n" in text
    assert envelope(run("config", "get", "timeout"))["data"]["value"] == "30s"


@pytest.mark.parametrize(
    "content, prefix",
    [
        ("current: [x\n", "read config failed: "),
        ("- a\n- b\n", "read config failed: "),
        ("profiles:\n  prod:\n    retry: lots\n", "parse config failed: "),
        ("profiles:\n  prod: 5\n", "parse config failed: "),
        ("\x00\x01\xff garbage", "read config failed: "),
    ],
)
def test_bad_config_file_fails_every_command_and_is_kept(run, home, content, prefix):
    os.makedirs(os.path.dirname(home.config_path), exist_ok=True)
    with open(home.config_path, "w", encoding="latin-1") as f:
        f.write(content)
    r = run("config", "profile", "list")
    assert r.status == 1 and r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith(prefix) and err.count("\n") == 1
    with open(home.config_path, encoding="latin-1") as f:
        assert f.read() == content


def test_directory_in_place_of_file(run, home):
    os.makedirs(home.config_path)
    r = run("config", "profile", "list")
    assert r.status == 1 and r.stderr.decode().startswith("read config failed: ")


def test_save_failure_is_reported_and_file_unchanged(run, home, quoll_bin):
    from e2e_util import run_with_file_size_limit
    run("config", "profile", "list")
    before = read(home.config_path)
    r = run_with_file_size_limit([quoll_bin, "config", "set", "retry", "9"], home.env)
    assert r.returncode == 1, r.stderr
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "CONFIG_SAVE_FAILED" and err["hint"] == "check file permissions for config.yaml"
    assert err["message"].startswith("write config failed: ")
    assert read(home.config_path) == before
    assert sorted(os.listdir(os.path.dirname(home.config_path))) == ["config.yaml", "config.yaml.lock"]  # no temp left


def test_existing_file_keeps_its_mode(run, home):
    run("config", "profile", "list")
    os.chmod(home.config_path, 0o640)
    assert run("config", "set", "retry", "4").status == 0
    assert stat.S_IMODE(os.stat(home.config_path).st_mode) == 0o640


def write_config(home, profile_lines, current="prod"):
    os.makedirs(home.config_dir, exist_ok=True)
    with open(home.config_path, "w") as f:
        f.write("current: %s\nprofiles:\n    prod:\n" % current + "".join("        %s\n" % l for l in profile_lines))


@pytest.mark.parametrize(
    "stored, env, place",
    [
        ("abc", {}, 'profile "prod" in {path}'),
        ('"30"', {}, 'profile "prod" in {path}'),
        ("30s", {"QUOLL_TIMEOUT": "soon"}, "QUOLL_TIMEOUT"),
    ],
)
def test_invalid_timeout_stops_only_commands_that_talk_to_the_platform(run, home, stored, env, place, tmp_path):
    write_config(home, ["timeout: %s" % stored])
    env = dict(home.env, **env)
    value = {"abc": "abc", '"30"': "30", "30s": "soon"}[stored]
    why = 'invalid timeout "%s" from %s' % (value, place.format(path=home.config_path))
    log = tmp_path / "l.log"
    for args in (["auth", "whoami"], ["--dry-run", "project", "list"]):
        r = run(*args, "--log-file", str(log), env=env)
        assert (r.status, r.stdout, r.err) == (1, b"", why + " (a duration needs its unit, e.g. 30s)\n")
        assert not log.exists()
    # The commands that read or fix the settings run, and say what is wrong.
    notice = "notice: %s; commands that talk to the platform fail until it is fixed\n" % why
    for args in (["config", "get", "timeout"], ["config", "list"], ["auth", "status"], ["help", "task"]):
        r = run(*args, env=env)
        assert (r.status, r.err) == (0, notice), args
    assert envelope(run("config", "get", "timeout", env=env))["data"]["value"] == value
    # A valid flag value takes precedence and lets the command run.
    assert run("--dry-run", "project", "list", "--timeout", " 45s ", env=env).status == 10
    if not env.get("QUOLL_TIMEOUT"):
        assert run("config", "set", "timeout", "30s", env=env).status == 0
        assert run("--dry-run", "project", "list", env=env).status == 10


@pytest.mark.parametrize("where", ["flag", "env", "file"])
def test_base_url_without_scheme_is_never_used(run, home, sim, where):
    url = sim.url.split("://", 1)[1]
    args, env = ["project", "list"], dict(home.env, QUOLL_API_KEY=sim.api_key)
    if where == "flag":
        args += ["--base-url", url]
        place = "--base-url"
    elif where == "env":
        env["QUOLL_BASE_URL"] = url
        place = "QUOLL_BASE_URL"
    else:
        write_config(home, ["base_url: %s" % url])
        place = 'profile "prod" in %s' % home.config_path
    r = run(*args, env=env)
    assert r.status == 2
    assert envelope(r)["error"] == {
        "code": "CLIENT_CONFIG_ERROR",
        "message": 'base_url "%s" does not start with https:// or http:// from %s' % (url, place),
        "hint": "e.g. quoll config set base_url https://velmora.example.com/prod-api",
        "retryable": False}
    assert sim.requests() == []


@pytest.mark.parametrize("how", ["flag", "env"])
def test_unknown_profile_sends_nothing(run, home, sim, how):
    assert run("config", "profile", "set", "staging", "--base-url", sim.url).status == 0
    env = dict(home.env, QUOLL_API_KEY=sim.api_key)
    if how == "flag":
        args = ["--profile", "stagin", "project", "list"]
    else:
        args, env["QUOLL_PROFILE"] = ["project", "list"], "stagin"
    r = run(*args, env=env)
    assert r.status == 2
    err = envelope(r)["error"]
    assert err["code"] == "CLIENT_CONFIG_ERROR"
    assert err["message"] == 'profile "stagin" (from %s) is not in %s; stored profiles: "prod", "staging"' % (
        "--profile" if how == "flag" else "QUOLL_PROFILE", home.config_path)
    assert err["hint"] == "pick a stored profile, or create this one with quoll config profile set stagin --base-url <url>"
    assert sim.requests() == []
    # A name that reads as a flag, or holds a space, is written so the hint runs as shown.
    for name, word in (("--x", "--base-url <url> -- --x"), ("my dev", '"my dev" --base-url <url>')):
        r = run("--profile=" + name, "project", "list", env=env)
        assert envelope(r)["error"]["hint"].endswith("quoll config profile set " + word)
    # The commands that create the profile they are given still do, quietly.
    for name, args in (("new1", ["config", "set", "retry", "4"]), ("new2", ["auth", "login", "--api-key", "k"])):
        r = run("--profile", name, *args, env=home.env)
        assert r.status == 0 and "is not in" not in r.err, args
    names = [p["name"] for p in envelope(run("config", "profile", "list"))["data"]["profiles"]]
    assert names == ["new1", "new2", "prod", "staging"]
    assert run("--profile", "new1", "project", "list", "--base-url", sim.url, env=env).status == 0
    assert r.status == 0 and len(sim.requests()) == 1


def test_log_file_in_missing_directory(run, home, tmp_path):
    r = run("config", "get", "retry", "--log-file", str(tmp_path / "no" / "x.log"))
    assert r.status == 1
    assert r.stderr.decode().startswith("init logger failed: ")


def test_quoll_profile_env_is_trimmed_and_flag_wins(run, home):
    env = dict(home.env, QUOLL_PROFILE="  dev  ")
    assert envelope(run("config", "get", "retry", env=env))["meta"]["profile"] == "dev"
    assert envelope(run("config", "get", "retry", "--profile", "qa", env=env))["meta"]["profile"] == "qa"
    assert envelope(run("config", "get", "retry", "--profile", " ", env=env))["meta"]["profile"] == "prod"


def test_base_url_ending_in_api_gets_a_hint_on_404(run, home, sim):
    assert run("config", "profile", "set", "prod", "--base-url", sim.url + "/api/", "--api-key", sim.api_key).status == 0
    for args in (["project", "list"], ["task", "logs", "--task-id", "t1", "--raw"]):
        r = run(*args)
        assert r.status == 3, r
        assert envelope(r)["error"]["hint"] == (
            "base_url ends in /api, which quoll adds itself; try quoll config set base_url " + sim.url)
    assert all(q["path"].startswith("/api/api/") for q in sim.requests())
    # Without the doubled /api a 404 keeps the server's own words.
    assert run("config", "set", "base_url", sim.url).status == 0
    r = run("task", "info", "--task-id", "nosuch")
    assert "hint" not in envelope(r)["error"] or "quoll adds itself" not in envelope(r)["error"]["hint"]
