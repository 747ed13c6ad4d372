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
        (["set", "retry", "5x"], 0, {"key": "retry", "profile": "prod", "value": "5x"}),
        (["set", " RETRY ", "7"], 0, {"key": "retry", "profile": "prod", "value": "7"}),
        (["set", "timeout", ""], 0, {"key": "timeout", "profile": "prod", "value": ""}),
        (["set", "api_key", "k1"], 0, {"key": "api_key", "profile": "prod"}),
        (["set", "retry", "0"], 2, ("retry must be positive integer", "usage: quoll config set <key> <value>")),
        (["set", "retry", "--", "-1"], 2, ("retry must be positive integer", "usage: quoll config set <key> <value>")),
        (["set", "concurrency", "abc"], 2, ("concurrency must be positive integer", "usage: quoll config set <key> <value>")),
        (["set", "foo", "1"], 2, ('unsupported key "foo"', "usage: quoll config set <key> <value>")),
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
    assert run("config", "set", "retry", "5x").status == 0
    assert run("config", "set", "timeout", "").status == 0
    assert run("config", "set", "api_key", "secret-1").status == 0
    text = read(home.config_path)
    assert "        retry: 5\n" in text
    assert "        timeout: 30s\n" in text
    assert "        api_key: secret-1\n" in text
    # Saving again without a change writes identical bytes.
    assert run("config", "set", "retry", "5").status == 0
    assert read(home.config_path) == text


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
    assert envelope(r)["data"] == {"profiles": [
        {"base_url": "", "concurrency": 4, "current": False, "name": "Dev.2", "retry": 3, "timeout": "1m"},
        {"base_url": "http://dev.example", "concurrency": 4, "current": False, "name": "dev", "retry": 3,
         "timeout": "30s"},
        {"base_url": "", "concurrency": 4, "current": True, "name": "prod", "retry": 3, "timeout": "30s"},
    ]}
    assert envelope(run("config", "profile", "use", " Dev.2 "))["data"] == {"current": "Dev.2"}
    assert read(home.config_path).startswith("current: Dev.2\n")
    # Only --concurrency given: the other fields keep their stored values.
    assert run("config", "profile", "set", "dev", "--concurrency", "9").status == 0
    dev = [p for p in envelope(run("config", "profile", "list"))["data"]["profiles"] if p["name"] == "dev"][0]
    assert (dev["base_url"], dev["concurrency"], dev["current"]) == ("http://dev.example", 9, False)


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


@pytest.mark.parametrize(
    "setup, env, expect",
    [
        ({"timeout": "abc"}, {}, 'invalid timeout "abc"'),
        ({"timeout": "30"}, {}, 'invalid timeout "30"'),
        ({}, {"QUOLL_TIMEOUT": "soon"}, 'invalid timeout "soon"'),
    ],
)
def test_invalid_timeout_stops_every_command(run, home, setup, env, expect, tmp_path):
    for k, v in setup.items():
        assert run("config", "set", k, v).status == 0
    log = tmp_path / "l.log"
    r = run("config", "get", "retry", "--log-file", str(log), env=dict(home.env, **env))
    assert (r.status, r.stdout, r.stderr.decode()) == (1, b"", expect + "\n")
    assert not log.exists()
    # A valid flag value takes precedence and lets the command run.
    assert run("config", "get", "retry", "--timeout", " 45s ", env=dict(home.env, **env)).status == 0


def test_log_file_in_missing_directory(run, home, tmp_path):
    r = run("config", "get", "retry", "--log-file", str(tmp_path / "no" / "x.log"))
    assert r.status == 1
    assert r.stderr.decode().startswith("init logger failed: ")


def test_quoll_profile_env_is_trimmed_and_flag_wins(run, home):
    env = dict(home.env, QUOLL_PROFILE="  dev  ")
    assert envelope(run("config", "get", "retry", env=env))["meta"]["profile"] == "dev"
    assert envelope(run("config", "get", "retry", "--profile", "qa", env=env))["meta"]["profile"] == "qa"
    assert envelope(run("config", "get", "retry", "--profile", " ", env=env))["meta"]["profile"] == "prod"
