"""The keyring under real use: items written by other clients, and a Secret
Service that accepts calls but never answers."""

import os
import shutil
import signal
import subprocess
import time

import pytest

from conftest import SENTINEL_KEY
from keyring_fixture import KeyringUnavailable, PrivateKeyring


def secret_tool(kr, *args, stdin=None):
    path = shutil.which("secret-tool")
    if path is None:
        pytest.skip("secret-tool not installed (libsecret-tools)")
    return subprocess.run([path, *args], env={**os.environ, **kr.env}, input=stdin,
                          capture_output=True, timeout=30)


def test_logout_deletes_every_item_of_the_profile(run, home, keyring):
    env = dict(home.env, **keyring.env)
    assert run("auth", "login", "--api-key", SENTINEL_KEY, env=env).json()["data"]["saved_to"] == "keychain"
    # Another client adds a second item carrying the same two attributes.
    st = secret_tool(keyring, "store", "--label=other client", "service", "velmora-cli",
                     "username", "profile:prod", "client", "other", stdin=b"second-key")
    assert st.returncode == 0, st.stderr
    assert len(keyring.entries("prod")) == 2

    assert run("auth", "logout", env=env).status == 0
    assert keyring.entries("prod") == []
    found = secret_tool(keyring, "lookup", "service", "velmora-cli", "username", "profile:prod")
    assert found.stdout == b""
    assert run("auth", "status", env=env).json()["data"]["key_source"] == "none"
    for path in os.listdir(home.config_dir):
        with open(os.path.join(home.config_dir, path), "rb") as f:
            assert SENTINEL_KEY.encode() not in f.read()


@pytest.fixture(scope="module")
def silent_service():
    """A bus on which org.freedesktop.secrets is owned by a process that is
    stopped: every call is accepted by the bus and never answered."""
    try:
        kr = PrivateKeyring().start()
    except KeyringUnavailable as e:
        pytest.skip("no private keyring: %s" % e)
    daemon = kr._procs[-1]
    daemon.send_signal(signal.SIGSTOP)
    yield kr
    daemon.send_signal(signal.SIGCONT)
    kr.stop()


@pytest.mark.parametrize("args,check", [
    (("auth", "status"), lambda r: r.status == 0 and r.json()["data"]["key_source"] == "none"),
    (("auth", "logout"), lambda r: r.status == 0),
    (("auth", "login", "--api-key", "k"), lambda r: r.status == 0 and r.json()["data"]["saved_to"] == "config"),
    (("auth", "whoami"), lambda r: r.status == 2 and r.json()["error"]["code"] == "CLIENT_CONFIG_ERROR"),
])
def test_unanswering_keyring_costs_one_bounded_wait(run, home, sim, silent_service, args, check):
    assert run("config", "profile", "set", "e2e", "--base-url", sim.url).status == 0
    assert run("config", "profile", "use", "e2e").status == 0
    started = time.monotonic()
    r = run(*args, env=dict(home.env, **silent_service.env), timeout=30)
    took = time.monotonic() - started
    assert check(r), r
    # About 3 s for all keyring work together (10 s and more before); wide
    # bounds for a loaded machine.
    assert 2.0 < took < 6.5, took
    assert sim.requests() == []
