"""Task lifecycle commands end to end: exact requests, local refusals,
confirmation order, dry runs, help examples and a realistic session."""
import json

import pytest
from e2e_util import OK, assert_local_failure, dry_run_envelope, local_error

PAGING = '"pageNum":1,"pageSize":50,"page_num":1,"page_size":50'


CREATE_EXAMPLE_LINES = [
    '  # Recommended: use a JSON file',
    '  quoll task create --file ./create.json',
    '  quoll task create --file ./create.json --dry-run',
    '',
    '  # Minimum required fields for a training task:',
    '  #   taskBaseInfo: projectId, taskType, trainType, taskName, goodsId, imageId, imageVersion',
    '  #   taskCodeInfo: codeType, codeUrl, isOpen, startScript (must start with "qz-run")',
    '  #',
    '  # Optional fields:',
    '  #   taskBaseInfo: taskDescription, personalDataPath',
    '  #   taskCodeInfo: hparamsPath',
    '  #   runtimeReminderConfig: enableRuntimeReminder (bool),',
    '  #     reminderDurations ([]int, minutes: 15,30,60,120,180,240,300)',
    "  quoll task create --data '{",
    '    "taskBaseInfo":{',
    '      "projectId":"PRO_xxx","taskType":"1","trainType":"1",',
    '      "taskName":"my-task","goodsId":"ESKxxx",',
    '      "imageId":"BJXxxx","imageVersion":"V0000xx"',
    '    },',
    '    "taskCodeInfo":{',
    '      "codeType":"2",',
    r'      "codeUrl":"[{\"codeUrl\":\"https://git.example.com/org/repo.git\",\"versionType\":\"1\",\"versionName\":\"main\"}]",',
    '      "isOpen":"1",',
    '      "startScript":"qz-run xxx/train.py --task=xxx --headless --max_iterations=3000"',
    '    }',
    "  }'",
]


def test_create_help_example(run):
    r = run("task", "create", "--help")
    assert r.status == 0
    assert len(CREATE_EXAMPLE_LINES) == 26
    assert r.out.startswith("Create task\n\nUsage:\n  quoll task create [flags]\n\nExamples:\n"
                            + "\n".join(CREATE_EXAMPLE_LINES) + "\n\nFlags:\n")


@pytest.mark.parametrize(
    "args, examples",
    [
        (["list"], ['  quoll task list', '  quoll task list --page 1 --limit 20', '  quoll task list --status "3"',
                    '  quoll task list --status "3,5,6"', '  quoll task list --project-id "PRO_xxx"',
                    '  quoll task list --tag "baseline" --task-name "v5"']),
        (["stop"], ['  quoll --yes task stop --task-id "task_xxx"', '  quoll task stop --task-id "task_xxx" --dry-run']),
        (["batch", "delete"], ['  quoll --yes task batch delete --task-ids "t1,t2,t3"']),
    ],
)
def test_help_examples(run, args, examples):
    r = run("task", *args, "--help")
    assert r.status == 0
    assert "\n\nExamples:\n" + "\n".join(examples) + "\n\nFlags:\n" in r.out


def test_list_and_batch_flag_help(run):
    out = run("task", "list", "--help").out
    assert ("      --status string       filter by task status, comma-separated for multiple "
            "(1=created,2=pending,3=running,4=deploying,5=finished,6=failed,7=stopped)\n") in out
    assert "      --task-name string    filter by task name (fuzzy match)\n" in out
    out = run("task", "batch", "stop", "--help").out
    assert "      --task-ids strings   comma-separated task ids (required)\n" in out
    out = run("task", "batch").out
    assert "Available Commands:\n  delete      Batch delete tasks\n  stop        Batch stop tasks\n" in out


@pytest.mark.parametrize(
    "args, method, path, body",
    [
        (["create", "--data", '{"taskBaseInfo":{"taskName":"t","projectId":"P"},"b":true}'], "POST",
         "/api/task/create", b'{"b":true,"taskBaseInfo":{"projectId":"P","taskName":"t"}}'),
        (["create"], "POST", "/api/task/create", b"null"),
        (["edit", "--data", '{"taskId":"t1"}'], "POST", "/api/task/edit", b'{"taskId":"t1"}'),
        (["edit"], "POST", "/api/task/edit", b"null"),
        (["copy", "--data", "null"], "POST", "/api/task/copy", b"null"),
        (["copy", "--data", " {} "], "POST", "/api/task/copy", b"{}"),
        (["list"], "POST", "/api/task/list", ("{%s}" % PAGING).encode()),
        # Status is one trimmed string, not split; a blank filter sends no key.
        (["list", "--status", " 3,5,6 ", "--tag", ""], "POST", "/api/task/list",
         ('{%s,"taskStatus":"3,5,6"}' % PAGING).encode()),
        (["list", "--data", '{"taskTag":"a","pageSize":5}'], "POST", "/api/task/list",
         ('{%s,"taskTag":"a"}' % PAGING).encode()),
        (["list", "--data", '{"taskTag":"a","projectId":"keep"}', "--tag", "b", "--project-id", "  "], "POST",
         "/api/task/list", ('{%s,"projectId":"keep","taskTag":"b"}' % PAGING).encode()),
        (["list", "--page", "2", "--limit", "7", "--status", "3", "--tag", " base ", "--task-name", "v5",
          "--project-id", "PRO_1"], "POST", "/api/task/list",
         b'{"pageNum":2,"pageSize":7,"page_num":2,"page_size":7,"projectId":"PRO_1","taskName":"v5",'
         b'"taskStatus":"3","taskTag":"base"}'),
        # info keeps the id as typed in the path: blanks are escaped, not trimmed.
        (["info", "--task-id", " t1 "], "GET", "/api/task/info/%20t1%20", b""),
        (["info", "--task-id", "a/b"], "GET", "/api/task/info/a%2Fb", b""),
        (["run", "--task-id", " t1 "], "POST", "/api/task/run", b'{"task_id":"t1"}'),
        (["stop", "--yes", "--task-id", "t1"], "POST", "/api/task/stop", b'{"task_id":"t1"}'),
        (["delete", "--task-id", "\tt1", "--yes"], "POST", "/api/task/del", b'{"task_id":"t1"}'),
        (["batch", "stop", "--yes", "--task-ids", " t1 , ,t2", "--task-ids", "t1"], "POST", "/api/task/batch/stop",
         b'{"task_ids":["t1","t2","t1"]}'),
        # The quoted item keeps its comma through flag parsing; the second split removes it.
        (["batch", "delete", "--yes", "--task-ids", 'a,"b,c"'], "POST", "/api/task/batch/delete",
         b'{"task_ids":["a","b","c"]}'),
    ],
)
def test_requests(run, sim, configured, args, method, path, body):
    sim.script({"path": "*", "json": OK})
    r = run("task", *args, env=configured)
    assert r.status == 0, r
    doc = r.json()
    assert doc["data"] == {"ok": 1}
    label = "quoll task " + " ".join(args[:2] if args[0] == "batch" else args[:1])
    assert doc["meta"]["command"] == label
    assert (doc["meta"]["method"], doc["meta"]["endpoint"]) == (method, path[len("/api"):])
    (req,) = sim.requests()
    assert (req.method, req.path, req.body) == (method, path, body)


def test_copy_from_file(run, sim, configured, home):
    with open(home.path + "/copy.json", "w") as f:
        json.dump({"taskId": "task_0001", "taskName": "ppo-humanoid-v6"}, f)
    r = run("task", "copy", "--file", "./copy.json", env=configured)
    assert r.status == 0, r
    assert r.json()["data"] == {"taskId": "task_0006", "taskName": "ppo-humanoid-v6",
                                "sourceTaskId": "task_0001", "taskStatus": 1}
    (req,) = sim.requests()
    assert req.body == b'{"taskId":"task_0001","taskName":"ppo-humanoid-v6"}'


JSON_HINT = "use --data or --file with JSON"
ID_HINT = "use --task-id <id>"
IDS_HINT = "use --task-ids <id1,id2,...>"


@pytest.mark.parametrize(
    "args, message, hint, given",
    [
        (["create", "--data", "[]"], "invalid json body: ", JSON_HINT, None),
        (["edit", "--file", "nope.json"], "read body file failed: ", JSON_HINT, None),
        (["copy", "--data", "{}", "--file", "x"], "use either --data or --file, not both", JSON_HINT, None),
        (["list", "--data", "{,}"], "invalid json body: ", "use --data or --file with valid JSON", None),
        (["info"], "task-id is required", ID_HINT, {"task-id": ""}),
        (["info", "--task-id", "  "], "task-id is required", ID_HINT, {"task-id": "  "}),
        (["run", "--task-id", "  "], "task-id is required", ID_HINT, {"task-id": "  "}),
        (["stop", "--yes"], "task-id is required", ID_HINT, {"task-id": ""}),
        (["delete", "--yes", "--task-id", "\t"], "task-id is required", ID_HINT, {"task-id": "\t"}),
        # The input echoes the list as parsed: null when absent, [] when empty.
        (["batch", "stop", "--yes"], "task-ids is required", IDS_HINT, {"task-ids": None}),
        (["batch", "stop", "--yes", "--task-ids", ""], "task-ids is required", IDS_HINT, {"task-ids": []}),
        (["batch", "stop", "--yes", "--task-ids", " , "], "task-ids is required", IDS_HINT, {"task-ids": [" ", " "]}),
        (["batch", "delete", "--yes", "--task-ids", ",", "--task-ids", " "], "task-ids is required", IDS_HINT,
         {"task-ids": ["", "", " "]}),
    ],
)
def test_local_failures(run, sim, configured, args, message, hint, given):
    label, error = local_error("quoll task " + " ".join(args[:2] if args[0] == "batch" else args[:1]), message, hint)
    if given is not None:
        error["input"] = given
    assert_local_failure(run("task", *args, env=configured), sim, label, error)


def test_run_needs_no_confirmation(run, sim, configured):
    r = run("task", "run", "--task-id", "task_0003", env=configured)
    assert r.status == 0, r
    assert r.json()["data"] == {"taskId": "task_0003", "taskStatus": 2}


@pytest.mark.parametrize(
    "args, label, method, endpoint, body",
    [
        (["task", "create", "--file", "./create.json"], "quoll task create", "POST", "/task/create",
         {"taskBaseInfo": {"projectId": "PRO_0001", "taskName": "x"}}),
        (["task", "create"], "quoll task create", "POST", "/task/create", None),
        (["task", "info", "--task-id", "t 1"], "quoll task info", "GET", "/task/info/t%201", None),
        (["--yes", "task", "stop", "--task-id", "t1"], "quoll task stop", "POST", "/task/stop", {"task_id": "t1"}),
        (["--yes", "task", "batch", "delete", "--task-ids", "t1,t2"], "quoll task batch delete", "POST",
         "/task/batch/delete", {"task_ids": ["t1", "t2"]}),
    ],
)
def test_dry_run(run, sim, configured, home, args, label, method, endpoint, body):
    with open(home.path + "/create.json", "w") as f:
        f.write('{"taskBaseInfo": {"projectId": "PRO_0001", "taskName": "x"}}')
    r = run(*args, "--dry-run", env=configured)
    assert r.status == 10, r
    assert json.loads(r.stdout) == dry_run_envelope(label, method, endpoint, body)
    assert sim.requests() == []


def test_batch_stop_reports_per_task_outcome(run, sim, configured):
    r = run("task", "batch", "stop", "--yes", "--task-ids", "task_0002,task_0003", env=configured)
    assert r.status == 0, r
    data = r.json()["data"]
    assert data["stopped"] == ["task_0002"] and data["total"] == 2
    assert [f["taskId"] for f in data["failed"]] == ["task_0003"]


@pytest.mark.parametrize("verb, ids, status, code", [
    ("delete", "t1,t2,t3", 3, "NOT_FOUND"),                   # all not found: as one would be
    ("stop", "task_0003,nope", 1, "BATCH_FAILED"),            # different reasons
])
def test_batch_in_which_nothing_succeeded_fails(run, sim, configured, verb, ids, status, code):
    done = {"delete": "deleted", "stop": "stopped"}[verb]
    r = run("--yes", "task", "batch", verb, "--task-ids", ids, env=configured)
    assert r.status == status and r.stdout == b"", r
    doc = json.loads(r.stderr)
    assert doc["success"] is False and doc["error"]["code"] == code
    assert doc["error"]["message"] == "no task was %s: all %d items failed" % (done, len(ids.split(",")))
    # Each task's own error stays where it was.
    assert doc["data"][done] == [] and [f["taskId"] for f in doc["data"]["failed"]] == ids.split(",")
    assert len(sim.requests()) == 1


def test_session_from_project_to_deleted_task(run, sim, configured, home):
    """What a script does: branch on exit statuses, read ids from envelopes."""
    env = configured

    def ok(*args):
        r = run(*args, env=env)
        assert r.status == 0, r
        assert r.stderr == b""
        return r.json()["data"]

    project = ok("project", "create", "--data", '{"projectName":"walker-sweep"}')
    pid = project["projectId"]
    assert project["projectName"] == "walker-sweep" and project["taskCount"] == 0

    again = run("project", "create", "--data", '{"projectName":"walker-sweep"}', env=env)
    assert again.status == 5 and again.stdout == b""
    assert again.json()["error"]["code"] == "1000409"

    task_body = {
        "taskBaseInfo": {"projectId": pid, "taskType": "1", "trainType": "1", "taskName": "walker-ppo-lr3e4",
                         "goodsId": "ESK00000001", "imageId": "BJX00000001", "imageVersion": "V0000003"},
        "taskCodeInfo": {"codeType": "2", "isOpen": "1",
                         "startScript": "qz-run rl/train.py --task=walker --headless --max_iterations=3000"},
    }
    with open(home.path + "/create.json", "w") as f:
        json.dump(task_body, f, indent=2)
    created = ok("task", "create", "--file", "create.json")
    tid = created["taskId"]
    assert created == {"taskId": tid, "taskName": "walker-ppo-lr3e4", "taskStatus": 1}

    listed = ok("task", "list", "--project-id", pid, "--status", "1,2", "--task-name", "walker", "--limit", "10")
    assert listed["total"] == 1 and [t["taskId"] for t in listed["list"]] == [tid]
    assert ok("task", "list", "--project-id", pid, "--status", "3")["total"] == 0

    assert ok("task", "run", "--task-id", tid) == {"taskId": tid, "taskStatus": 2}
    rerun = run("task", "run", "--task-id", tid, env=env)
    assert rerun.status == 5 and rerun.json()["error"]["message_en"] == "Task is already running"

    refused = run("project", "delete", "--project-id", pid, env=env)
    assert refused.status == 2 and refused.json()["error"]["code"] == "NON_INTERACTIVE"
    busy = run("--yes", "project", "delete", "--project-id", pid, env=env)
    assert busy.status == 5

    assert ok("--yes", "task", "stop", "--task-id", tid) == {"taskId": tid, "taskStatus": 7}
    assert ok("task", "info", "--task-id", tid)["taskStatus"] == 7
    assert ok("--yes", "task", "delete", "--task-id", tid) == {"taskId": tid, "deleted": True}

    gone = run("task", "info", "--task-id", tid, env=env)
    assert gone.status == 3 and gone.json()["error"]["message_en"] == "Task not found"

    assert ok("--yes", "project", "delete", "--project-id", pid) == {"projectId": pid, "deletedTasks": 0}
    paths = [(q.method, q.path_only) for q in sim.requests()]
    assert paths[-1] == ("POST", "/api/project/del")
    assert ("POST", "/api/task/create") in paths
