"""Helpers for e2e tests that need more than the `run` fixture offers."""
import json
import resource
import signal
import subprocess

# A simulator answer that every command accepts.
OK = {"success": True, "data": {"ok": 1}}

# The inherited section of every subcommand's help.
GLOBAL_FLAGS = """Global Flags:
      --api-key string    API key
      --base-url string   API base url
      --concurrency int   concurrency setting (default 4)
      --debug             enable debug logs
      --dry-run           preview the request without executing
      --human             human readable output
      --jq string         filter data with a jq expression, one result per line (wins over --table)
      --log-file string   write logs to file
      --profile string    profile name
      --quiet             output key fields only
      --retry int         request retry count (default 3)
      --table             show lists as columns, objects as key: value lines (wins over --human, --quiet)
      --timeout string    request timeout, e.g. 30s
      --yes               skip confirmation prompts
"""


def local_error(label, message, hint, **input_):
    """(label, error block) of a local INVALID_ARGUMENT failure; input keys are
    written with underscores for the flags' dashes."""
    err = {"code": "INVALID_ARGUMENT", "message": message, "hint": hint, "retryable": False}
    if input_:
        err["input"] = {k.replace("_", "-"): v for k, v in input_.items()}
    return label, err


def assert_local_failure(r, sim, label, error):
    """Checks a refusal decided before any request: exit status 2, nothing on
    stdout, exactly the failure envelope on stderr, and no request at the
    simulator. An expected message ending in ": " is a prefix that something
    must follow (the cause, e.g. the decoder's text)."""
    assert r.status == 2, r
    assert r.stdout == b"", r
    doc = json.loads(r.stderr)
    message = error.get("message", "")
    got = doc.get("error")
    if message.endswith(": ") and isinstance(got, dict) and isinstance(got.get("message"), str):
        assert got["message"].startswith(message) and len(got["message"]) > len(message), got
        doc = dict(doc, error=dict(got, message=message))
    assert doc == {"success": False, "data": None, "meta": {"command": label, "profile": "e2e"}, "error": error}
    assert sim.requests() == []


def dry_run_envelope(label, method, endpoint, body, query=None, profile="e2e"):
    """The success envelope a dry run prints."""
    return {
        "success": True,
        "data": {"action": label, "body": body, "dry_run": True, "endpoint": endpoint, "method": method,
                 "query": query},
        "meta": {"command": label, "profile": "e2e"},
        "error": None,
    }


def run_with_file_size_limit(argv, env, limit=16, timeout=30):
    """Runs argv with RLIMIT_FSIZE set so that writing any file past `limit` bytes
    fails with EFBIG, which makes saving the configuration fail even for root."""

    def limit_writes():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, preexec_fn=limit_writes)


def interrupt_in_flight(argv, env, cwd, sim, path, count, sig, stdin=None, timeout=20):
    """Runs argv with `stdin` written to it; once the simulator has recorded `count`
    requests to `path` (it records a request before holding it), sends `sig`.
    Returns (status, stdout, stderr, seconds from the signal to the exit)."""
    import time
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        if stdin:
            proc.stdin.write(stdin)
            proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while len(sim.requests(path)) < count:
            assert time.monotonic() < deadline, "no request %d to %s in time" % (count, path)
            time.sleep(0.02)
        sent = time.monotonic()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
        return proc.returncode, out, err, time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
