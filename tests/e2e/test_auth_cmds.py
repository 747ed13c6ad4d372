"""The auth command group with a real Secret Service on a private bus."""
import json
import time

import pytest


def doc(r):
    return json.loads(r.stdout if r.status == 0 else r.stderr)


@pytest.fixture
def kenv(home, keyring, sim):
    """Environment with the private keyring and a profile pointing at the simulator."""
    env = dict(home.env, **keyring.env)
    return env


def setup_profile(run, env, sim, name="e2e"):
    assert run("config", "profile", "set", name, "--base-url", sim.url, env=env).status == 0
    assert run("config", "profile", "use", name, env=env).status == 0


def file_text(home):
    with open(home.config_path) as f:
        return f.read()


def test_login_status_whoami_logout_round_trip(run, sim, home, keyring, kenv):
    setup_profile(run, kenv, sim)
    r = run("auth", "login", "--api-key", sim.api_key, env=kenv)
    assert doc(r)["data"] == {"profile": "e2e", "saved_to": "keychain", "base_url": sim.url}
    assert keyring.key("e2e") == sim.api_key
    assert '        api_key: ""\n' in file_text(home)
    entry = keyring.entries("e2e")[0]
    assert entry["label"] == "Password for 'profile:e2e' on 'velmora-cli'"

    assert doc(run("auth", "status", env=kenv))["data"] == {
        "profile": "e2e", "base_url": sim.url, "has_api_key": True, "key_source": "keychain"}
    r = run("auth", "whoami", env=kenv)
    assert r.status == 0, r.stderr
    assert sim.requests()[-1]["headers"]["x-api-key"] == sim.api_key
    assert sim.api_key.encode() not in r.stdout + r.stderr

    # A second login replaces the entry: one entry, the new key.
    assert doc(run("auth", "login", "--api-key", "second-key", env=kenv))["data"]["saved_to"] == "keychain"
    assert keyring.key("e2e") == "second-key"

    for _ in range(2):  # logout twice: both succeed
        r = run("auth", "logout", env=kenv)
        assert (r.status, doc(r)["data"]) == (0, {"profile": "e2e"})
    assert keyring.key("e2e") is None
    assert doc(run("auth", "status", env=kenv))["data"]["key_source"] == "none"
    r = run("auth", "whoami", env=kenv)
    assert r.status == 2 and doc(r)["error"]["code"] == "CLIENT_CONFIG_ERROR"


def test_profiles_differing_in_case_are_separate(run, keyring, kenv):
    assert run("auth", "login", "--api-key", "upper", "--profile", "Case", env=kenv).status == 0
    assert run("auth", "login", "--api-key", "lower", "--profile", "case", env=kenv).status == 0
    assert (keyring.key("Case"), keyring.key("case")) == ("upper", "lower")


def test_login_moves_key_from_file_and_keeps_spaces(run, sim, home, keyring, kenv):
    setup_profile(run, kenv, sim, "mover")
    assert run("config", "set", "api_key", "file-key", env=kenv).status == 0
    r = run("auth", "login", env=kenv)
    assert doc(r)["data"] == {"profile": "mover", "saved_to": "keychain", "base_url": sim.url}
    assert keyring.key("mover") == "file-key"
    assert "file-key" not in file_text(home)

    # Stored exactly as given, trimmed when used.
    assert run("--api-key", f"  {sim.api_key} ", "auth", "login", env=kenv).status == 0
    assert keyring.key("mover") == f"  {sim.api_key} "
    assert run("auth", "whoami", env=kenv).status == 0
    assert sim.requests()[-1]["headers"]["x-api-key"] == sim.api_key


def test_login_for_selected_profile_creates_it(run, home, keyring, kenv):
    r = run("auth", "login", "--api-key", "k-dev", "--profile", "dev", "--dry-run", env=kenv)
    assert doc(r)["data"] == {"profile": "dev", "saved_to": "keychain",
                                 "base_url": "https://dev.velmora.cn/dev-api"}
    text = file_text(home)
    assert "    dev:\n" in text and text.startswith("current: prod\n")
    assert keyring.key("dev") == "k-dev" and keyring.key("prod") is None


def test_status_prefers_environment_key(run, keyring, kenv):
    r = run("auth", "status", env=dict(kenv, QUOLL_API_KEY="env-key"))
    data = doc(r)["data"]
    assert (data["has_api_key"], data["key_source"]) == (True, "config")
    assert b"env-key" not in r.stdout


def test_login_without_any_key(run, home, keyring, kenv):
    run("config", "profile", "list", env=kenv)
    before = file_text(home)
    r = run("auth", "login", env=kenv)
    assert r.status == 2
    assert doc(r)["error"] == {"code": "INVALID_ARGUMENT", "message": "api key is required",
                               "hint": "use --api-key to pass your key", "retryable": False}
    assert file_text(home) == before



@pytest.mark.parametrize("kind", ["no bus", "no secret service", "locked"])
def test_unreachable_keyring_falls_back_to_file(run, sim, home, kind):
    from keyring_fixture import KeyringUnavailable, NoSecretServiceBus, PrivateKeyring, no_bus_env
    ctx = None
    try:
        if kind == "no bus":
            env = dict(home.env, **no_bus_env())
        else:
            ctx = NoSecretServiceBus() if kind == "no secret service" else PrivateKeyring()
            ctx.start()
            if kind == "locked":
                ctx.lock()
            env = dict(home.env, **ctx.env)
    except KeyringUnavailable as e:
        pytest.skip(str(e))
    try:
        setup_profile(run, env, sim, "fb")
        assert doc(run("auth", "status", env=env))["data"]["key_source"] == "none"
        started = time.monotonic()
        r = run("auth", "login", "--api-key", sim.api_key, env=env)
        assert time.monotonic() - started < 10
        assert doc(r)["data"] == {"profile": "fb", "saved_to": "config", "base_url": sim.url}
        assert f"        api_key: {sim.api_key}\n" in file_text(home)
        assert doc(run("auth", "status", env=env))["data"]["key_source"] == "config"
        assert run("auth", "whoami", env=env).status == 0
        assert run("auth", "logout", env=env).status == 0
        assert sim.api_key not in file_text(home)
        if kind == "locked":
            assert ctx.key("fb") is None
    finally:
        if ctx is not None:
            ctx.stop()


def test_login_reports_failed_save(run, home, keyring, kenv, quoll_bin):
    from e2e_util import run_with_file_size_limit
    run("config", "profile", "list", env=kenv)
    before = file_text(home)
    r = run_with_file_size_limit([quoll_bin, "auth", "login", "--api-key", "k"], kenv)
    assert r.returncode == 1, r.stderr
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "CONFIG_SAVE_FAILED" and err["hint"] == "check file permissions for config.yaml"
    assert err["message"].startswith("write config failed: ")
    assert file_text(home) == before


# ----- the key from standard input ---------------------------------------------

STDIN_HINT = "pipe the key in: printf '%s\\n' \"$KEY\" | quoll auth login --api-key-stdin"


@pytest.mark.parametrize("stdin, stored", [
    (b"sk-from-pipe\n", "sk-from-pipe"),
    (b"sk-from-pipe\r\n", "sk-from-pipe"),
    (b"sk-no-newline", "sk-no-newline"),
    (b"sk-first\nsecond line\n", "sk-first"),
])
def test_login_reads_one_line_from_stdin(run, home, keyring, kenv, stdin, stored):
    r = run("auth", "login", "--api-key-stdin", env=kenv, stdin=stdin)
    assert (r.status, doc(r)["data"]["saved_to"]) == (0, "keychain")
    assert keyring.key("prod") == stored
    assert stored.encode() not in r.stdout + r.stderr


@pytest.mark.parametrize("args, stdin, message", [
    (["--api-key-stdin"], None, "no API key on standard input"),
    (["--api-key-stdin"], "devnull", "no API key on standard input"),
    (["--api-key-stdin"], b" \r\n", "no API key on standard input"),
    (["--api-key-stdin"], b"sk-a\rb\n", "api_key must not contain control characters"),
    (["--api-key-stdin"], b"k" * 20000, "the API key on standard input is longer than 16384 bytes"),
    (["--api-key-stdin"], "tty", "--api-key-stdin reads the key from a pipe or a file, not a terminal"),
    (["--api-key-stdin", "--api-key", "k"], b"k\n", "--api-key and --api-key-stdin cannot be used together"),
    (["--api-key", "-"], b"k\n", "--api-key - is not read from standard input"),
])
def test_login_refuses_what_is_not_one_key(run, home, args, stdin, message):
    run("config", "profile", "list")
    before = file_text(home)
    r = run("auth", "login", *args, stdin=stdin, answer=b"typed-key\n", prompt=b"")
    assert r.status == 2, r
    assert doc(r)["error"] == {"code": "INVALID_ARGUMENT", "message": message, "hint": STDIN_HINT,
                               "retryable": False}
    assert file_text(home) == before
    assert b"typed-key" not in r.stdout + r.stderr


def test_login_without_keyring_says_where_the_key_went(run, home):
    r = run("auth", "login", "--api-key-stdin", stdin=b"sk-plain\n")
    assert r.status == 0 and doc(r)["data"] == {"profile": "prod", "saved_to": "config",
                                            "base_url": "https://dev.velmora.cn/dev-api"}
    assert r.err == ("notice: the keyring could not be reached; the API key is stored in %s\n"
                     % home.config_path)
    assert "        api_key: sk-plain\n" in file_text(home)
