"""Helpers for e2e tests that need more than the `run` fixture offers."""
import resource
import signal
import subprocess


def run_with_file_size_limit(argv, env, limit=16, timeout=30):
    """Runs argv with RLIMIT_FSIZE set so that writing any file past `limit` bytes
    fails with EFBIG, which makes saving the configuration fail even for root."""

    def limit_writes():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, preexec_fn=limit_writes)
