"""The confirmation rule of every dangerous command, end to end: a pipe or
/dev/null as standard input is refused before anything else is looked at, a
terminal is asked once, and --yes goes through without asking."""
import json

import pytest

NON_INTERACTIVE = {
    "code": "NON_INTERACTIVE",
    "message": "dangerous operation requires confirmation but stdin is not a terminal",
    "hint": "use --yes to skip confirmation in non-interactive mode",
    "retryable": False,
}

# words, prompt, label, the id flags that make the call valid
DANGEROUS = [
    (["project", "delete"], "Delete project (and its tasks)?", "quoll project delete", ["--project-id", "PRO_0002"]),
    (["task", "stop"], "Stop task?", "quoll task stop", ["--task-id", "task_0002"]),
    (["task", "delete"], "Delete task?", "quoll task delete", ["--task-id", "task_0003"]),
    (["task", "batch", "stop"], "Batch stop tasks?", "quoll task batch stop", ["--task-ids", "task_0002"]),
    (["task", "batch", "delete"], "Batch delete tasks?", "quoll task batch delete", ["--task-ids", "task_0003"]),
]


@pytest.mark.parametrize("cmd, prompt, label, ids", DANGEROUS, ids=[" ".join(d[0]) for d in DANGEROUS])
class TestConfirmation:
    def test_pipe_stdin_refuses_before_looking_at_ids(self, run, sim, configured, cmd, prompt, label, ids):
        for extra in ([], ids, ids + ["--dry-run"]):
            r = run(*cmd, *extra, env=configured)
            assert r.status == 2 and r.stdout == b"", r
            doc = r.json()
            assert doc["error"] == NON_INTERACTIVE and doc["meta"]["command"] == label
        assert sim.requests() == []

    def test_null_device_refuses_like_a_pipe(self, run, sim, configured, cmd, prompt, label, ids):
        # /dev/null is no terminal: the prompt would land in the JSON stream and
        # read end of input, reporting a skipped operation as a success.
        r = run(*cmd, *ids, env=configured, stdin="devnull")
        assert r.status == 2 and r.stdout == b"", r
        doc = r.json()
        assert doc["error"] == NON_INTERACTIVE and doc["meta"]["command"] == label
        assert sim.requests() == []

    def test_confirmed_then_validated(self, run, sim, configured, cmd, prompt, label, ids):
        r = run(*cmd, env=configured, stdin="tty", answer=b"y\n")
        assert r.status == 2 and r.stdout == b"", r
        # Standard output is a pipe here: the prompt goes to the terminal's stderr.
        asked = (prompt + " [y/N]: ").encode()
        assert r.stderr.startswith(asked)
        error = json.loads(r.stderr[len(asked):])["error"]
        # The missing ids are echoed: a list flag never given is null, a text flag empty.
        flag = ids[0][2:]
        assert error["code"] == "INVALID_ARGUMENT"
        assert error["input"] == {flag: None if flag == "task-ids" else ""}
        assert sim.requests() == []

    def test_yes_goes_through_on_a_pipe(self, run, sim, configured, cmd, prompt, label, ids):
        r = run("--yes", *cmd, *ids, env=configured)
        assert r.status == 0, r
        assert r.json()["meta"]["command"] == label
        assert len(sim.requests()) == 1


@pytest.mark.parametrize("answer, sent", [(b" YES \n", True), (b"y\n", True), (b"n\n", False),
                                          (b"ye\n", False), (b"\n", False)])
def test_terminal_answer(run, sim, configured, answer, sent):
    prompt = b"Delete project (and its tasks)? [y/N]: "
    r = run("project", "delete", "--project-id", "PRO_0002", env=configured, stdin="tty", answer=answer)
    assert r.status == 0, r
    assert r.stderr == prompt
    doc = json.loads(r.stdout)
    if sent:
        assert doc["data"] == {"projectId": "PRO_0002", "deletedTasks": 2}
        (req,) = sim.requests()
        assert req.body == b'{"projectId":"PRO_0002","project_id":"PRO_0002"}'
    else:
        assert doc["data"] == {"skipped": True}
        assert sim.requests() == []
