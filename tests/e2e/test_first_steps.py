"""A new user's first commands: the profile created is the one used, the key's
target is said, and a request to the built-in URL is announced at a terminal."""
import json

from test_terminal import on_terminal

DEFAULT_URL = "https://dev.velmora.cn/dev-api"
NOTICE = ('notice: profile "prod" names no base URL; requests go to the built-in default %s\n'
          % DEFAULT_URL).encode()


def test_create_login_and_call_reach_the_profile_just_made(run, home, sim):
    assert run("config", "list").status == 0  # the first run writes prod with no base URL
    r = run("config", "profile", "set", "sim", "--base-url", sim.url)
    assert json.loads(r.stdout)["data"] == {"profile": "sim", "current": True}
    r = run("auth", "login", "--api-key-stdin", stdin=(sim.api_key + "\n").encode())
    assert r.status == 0, r
    assert json.loads(r.stdout)["data"] == {"profile": "sim", "saved_to": "config", "base_url": sim.url}
    assert json.loads(run("auth", "status").stdout)["data"]["profile"] == "sim"
    r = run("auth", "whoami", "--retry", "0")
    assert r.status == 0, r
    assert sim.requests()[-1]["headers"]["x-api-key"] == sim.api_key
    assert r.stderr == b""  # into a pipe: nothing beside the envelope


def test_whoami_names_profile_and_url_at_a_terminal_only(quoll_bin, home, configured, sim, run):
    status, screen, out, _ = on_terminal([quoll_bin, "auth", "whoami"], configured, home.path,
                                         streams=("stderr",))
    assert status == 0, screen
    assert screen == ('profile "e2e" at %s\n' % sim.url).encode()
    piped = run("auth", "whoami", env=configured)
    assert json.loads(piped.stdout)["data"] == json.loads(out)["data"] and piped.stderr == b""


def test_request_to_the_built_in_url_is_announced_once_at_a_terminal(quoll_bin, home, run):
    # A closed proxy port on loopback: the built-in host is never looked up.
    env = dict(home.env, QUOLL_API_KEY="k-1", HTTPS_PROXY="http://127.0.0.1:1", https_proxy="http://127.0.0.1:1")
    argv = ["task", "list", "--retry", "1", "--timeout", "2s"]
    status, screen, _, err = on_terminal([quoll_bin] + argv, env, home.path, streams=("stderr",))
    assert status != 0
    assert screen.count(NOTICE) == 1 and screen.startswith(NOTICE), screen
    piped = run(*argv, env=env)
    assert piped.status == status and NOTICE not in piped.stderr
    # A base URL from anywhere (here the environment) is no reason for the notice.
    status, screen, _, _ = on_terminal([quoll_bin] + argv, dict(env, QUOLL_BASE_URL="http://127.0.0.1:1"),
                                       home.path, streams=("stderr",))
    assert b"built-in default" not in screen
