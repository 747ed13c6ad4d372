"""The keyring store against a real Secret Service on a private bus.

Runs the store's GoogleTest binary (auth_store_test) with QUOLL_TEST_KEYRING_BUS
pointing at the bus, one suite per keyring state, and checks what it left in the
keyring through an independent client.
"""

import os
import pathlib
import subprocess

import pytest

from keyring_fixture import KeyringUnavailable, NoSecretServiceBus, PrivateKeyring

REPO = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("QUOLL_BUILD_DIR", REPO / "build" / "dev"))
TEST_BINARY = BUILD_DIR / "auth_store_test"
LOGIN = "/org/freedesktop/secrets/collection/login"


@pytest.fixture
def keyring():
    try:
        kr = PrivateKeyring().start()
    except KeyringUnavailable as e:
        pytest.skip("no private keyring: %s" % e)
    yield kr
    kr.stop()


def run_suite(suite, state, bus_env):
    """Runs one GoogleTest suite against the bus; every test in it must run and pass."""
    assert TEST_BINARY.exists(), "%s not built (set QUOLL_BUILD_DIR)" % TEST_BINARY
    env = {**os.environ, **bus_env,
           "QUOLL_TEST_KEYRING_BUS": bus_env["DBUS_SESSION_BUS_ADDRESS"], "QUOLL_TEST_KEYRING_STATE": state}
    r = subprocess.run([str(TEST_BINARY), "--gtest_filter=%s.*" % suite, "--gtest_color=no"],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "[  PASSED  ]" in out and "SKIPPED" not in out, out


def test_get_set_delete_against_gnome_keyring(keyring):
    run_suite("StoreLive", "unlocked", keyring.env)

    # A replaced key leaves one entry with the two attributes and the label. (The
    # keyring may add a schema attribute of its own when it rewrites its file.)
    (entry,) = keyring.entries("replace")
    assert entry["attributes"].items() >= {"service": "velmora-cli", "username": "profile:replace"}.items()
    assert entry["label"] == "Password for 'profile:replace' on 'velmora-cli'"
    assert keyring.key("replace") == "second"
    # Deleted entries are gone; the profile differing only in case is kept.
    assert keyring.entries("roundtrip") == []
    assert keyring.entries("Case") == []
    assert keyring.key("case") == "lower"
    assert sorted(i["attributes"]["username"] for i in keyring.items()) == ["profile:case", "profile:replace"]


def test_entry_written_by_another_client_is_found(keyring):
    keyring.store("seeded", "seeded-key", extra_attributes={"xdg:schema": "org.freedesktop.Secret.Generic"})

    run_suite("StoreSeeded", "seeded", keyring.env)
    assert keyring.entries("seeded") == []


def test_locked_collection_fails_without_waiting(keyring):
    keyring.store("prod", "old-key")
    keyring.lock()
    run_suite("StoreLocked", "locked", keyring.env)
    # The failed Set and Delete left the earlier entry in place.
    assert [i["attributes"]["username"] for i in keyring.items()] == ["profile:prod"]


def test_bus_without_secret_service():
    try:
        bus = NoSecretServiceBus().start()
    except KeyringUnavailable as e:
        pytest.skip("no private bus: %s" % e)
    try:
        run_suite("StoreNoSecretService", "no-service", bus.env)
    finally:
        bus.stop()
