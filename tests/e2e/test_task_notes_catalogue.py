"""Task notes and tags, and the catalogue look-ups (resources, images, storage):
exact requests, local refusals, dry-run previews with their query maps."""
import json

import pytest
from e2e_util import OK, assert_local_failure, dry_run_envelope, local_error

ID_HINT = "use --task-id or --file/--data with taskId"
CATEGORY_HINT = "use --goods-back-category 3 or --goods-back-category 4"


@pytest.mark.parametrize(
    "args, method, path, body",
    [
        # note update: id trimmed, note as typed, both key forms
        (["note", "update", "--task-id", " t1 ", "--note", " line1\nline2 "], "POST", "/api/task/updateTaskNote",
         '{"taskId":"t1","taskNote":" line1\\nline2 ","task_id":"t1","task_note":" line1\\nline2 "}'),
        (["note", "update", "--data", '{"task_id":"t2","taskNote":"x"}'], "POST", "/api/task/updateTaskNote",
         '{"taskNote":"x","task_id":"t2"}'),
        (["note", "update", "--data", '{"task_id":"t2","taskNote":"x"}', "--note", "y"], "POST",
         "/api/task/updateTaskNote", '{"taskNote":"y","task_id":"t2","task_note":"y"}'),
        (["note", "update", "--task-id", "t1", "--note", "   "], "POST", "/api/task/updateTaskNote",
         '{"taskId":"t1","taskNote":"   ","task_id":"t1","task_note":"   "}'),
        (["note", "update", "--task-id", "t1"], "POST", "/api/task/updateTaskNote", '{"taskId":"t1","task_id":"t1"}'),
        (["note", "update", "--data", '{"taskId":0,"task_id":null}'], "POST", "/api/task/updateTaskNote",
         '{"taskId":0,"task_id":null}'),
        (["note", "get", "--task-id", " t1 "], "POST", "/api/task/getTaskNote", '{"taskId":"t1","task_id":"t1"}'),
        # tag update: list flag items in order, untrimmed, repeated occurrences appended
        (["tag", "update", "--task-id", "t1", "--tags", "tag1,tag2", "--tags", "tag3"], "POST", "/api/task/updateTag",
         '{"taskId":"t1","taskTag":["tag1","tag2","tag3"],"task_id":"t1","task_tag":["tag1","tag2","tag3"]}'),
        (["tag", "update", "--task-id", "t1", "--tags", "a, b", "--tags", '"x,y",a'], "POST", "/api/task/updateTag",
         '{"taskId":"t1","taskTag":["a"," b","x,y","a"],"task_id":"t1","task_tag":["a"," b","x,y","a"]}'),
        (["tag", "update", "--task-id", "t1", "--tags", ""], "POST", "/api/task/updateTag",
         '{"taskId":"t1","task_id":"t1"}'),
        (["tag", "update", "--data", '{"task_id":"t","taskTag":[],"other":true}'], "POST", "/api/task/updateTag",
         '{"other":true,"taskTag":[],"task_id":"t"}'),
        (["tag", "get", "--task-id", "\tt1"], "POST", "/api/task/getTaskTag", '{"taskId":"t1","task_id":"t1"}'),
        # tag list: a POST without body, the limit in the query
        (["tag", "list"], "POST", "/api/task/getUserTag?limit=200", ""),
        (["tag", "list", "--limit", "0"], "POST", "/api/task/getUserTag?limit=200", ""),
        (["tag", "list", "--limit", "-5"], "POST", "/api/task/getUserTag?limit=200", ""),
        (["tag", "list", "--limit", "50"], "POST", "/api/task/getUserTag?limit=50", ""),
        # catalogues: GET with the query sorted by key
        (["resource", "list", "--goods-back-category", "4", "--page", "2", "--limit", "20"], "GET",
         "/api/task/goods/list-by-category?goodsBackCategory=4&pageNum=2&pageSize=20", ""),
        (["resource", "list", "--goods-back-category", "3", "--page", "0", "--limit", "-1"], "GET",
         "/api/task/goods/list-by-category?goodsBackCategory=3&pageNum=0&pageSize=-1", ""),
        (["image", "official"], "GET", "/api/images/official/list", ""),
        (["image", "personal"], "GET", "/api/images/personal/list?pageNum=1&pageSize=50&versionStatus=1", ""),
        (["image", "personal", "--version-status", " 2", "--limit", "100"], "GET",
         "/api/images/personal/list?pageNum=1&pageSize=100&versionStatus=+2", ""),
        (["image", "personal", "--version-status", ""], "GET",
         "/api/images/personal/list?pageNum=1&pageSize=50&versionStatus=", ""),
        (["image", "versions", "--image-id", " abc "], "GET", "/api/task/getImageVersion?imageId=abc", ""),
        (["storage", "list"], "GET", "/qz/storage/list?folderPath=", ""),
        (["storage", "list", "--folder-path", " personal/runs "], "GET",
         "/qz/storage/list?folderPath=personal%2Fruns", ""),
    ],
)
def test_request(run, sim, configured, args, method, path, body):
    sim.script({"path": "*", "json": OK})
    r = run("task", *args, env=configured)
    assert r.status == 0, r
    assert r.json()["data"] == {"ok": 1}
    (req,) = sim.requests()
    assert (req.method, req.path, req.body.decode()) == (method, path, body)


@pytest.mark.parametrize(
    "args, expected",
    [
        (["note", "update", "--note", "x"],
         local_error("quoll task note update", "task-id is required", ID_HINT, task_id="")),
        (["note", "update", "--task-id", "  ", "--note", "x"],
         local_error("quoll task note update", "task-id is required", ID_HINT, task_id="  ")),
        (["note", "update", "--data", '{"taskId":null}'],
         local_error("quoll task note update", "task-id is required", ID_HINT, task_id="")),
        (["note", "update", "--task-id", "t1", "--data", "{}", "--file", "n.json"],
         local_error("quoll task note update", "use either --data or --file, not both",
                     "use --note, --data or --file with JSON")),
        (["note", "get", "--task-id", "   "],
         local_error("quoll task note get", "task-id is required", "use --task-id <id>", task_id="")),
        (["tag", "update", "--tags", "a"],
         local_error("quoll task tag update", "task-id is required", ID_HINT, task_id="")),
        (["tag", "update", "--task-id", " ", "--data", '{"task_id":null,"taskTag":["a"]}'],
         local_error("quoll task tag update", "task-id is required", ID_HINT, task_id=" ")),
        (["tag", "update", "--data", "{}", "--file", "t.json"],
         local_error("quoll task tag update", "use either --data or --file, not both",
                     "use --data or --file with JSON, or --task-id and --tags")),
        (["tag", "get"], local_error("quoll task tag get", "task-id is required", "use --task-id <id>", task_id="")),
        (["resource", "list"],
         local_error("quoll task resource list", "invalid goods-back-category 0, must be 3 (train) or 4 (dev)",
                     CATEGORY_HINT, goods_back_category=0)),
        (["resource", "list", "--goods-back-category", "5"],
         local_error("quoll task resource list", "invalid goods-back-category 5, must be 3 (train) or 4 (dev)",
                     CATEGORY_HINT, goods_back_category=5)),
        (["resource", "list", "--goods-back-category", "-3"],
         local_error("quoll task resource list", "invalid goods-back-category -3, must be 3 (train) or 4 (dev)",
                     CATEGORY_HINT, goods_back_category=-3)),
        (["image", "versions"],
         local_error("quoll task image versions", "image-id is required", "use --image-id <id>", image_id="")),
        (["image", "versions", "--image-id", "   "],
         local_error("quoll task image versions", "image-id is required", "use --image-id <id>", image_id="")),
    ],
)
def test_local_refusal(run, sim, configured, args, expected):
    label, error = expected
    assert_local_failure(run("task", *args, env=configured), sim, label, error)


@pytest.mark.parametrize(
    "args, hint",
    [
        (["note", "update", "--task-id", "t1"], "use --note, --data or --file with JSON"),
        (["tag", "update", "--task-id", "t1"], "use --data or --file with JSON, or --task-id and --tags"),
    ],
)
@pytest.mark.parametrize("body_args, message", [(["--data", "[]"], "invalid json body: "),
                                                (["--file", "nope.json"], "read body file failed: ")])
def test_unreadable_body(run, sim, configured, args, hint, body_args, message):
    r = run("task", *args, *body_args, env=configured)
    assert_local_failure(r, sim, *local_error("quoll task " + " ".join(args[:2]), message, hint))


@pytest.mark.parametrize("args, flag", [(["tag", "update", "--task-id", "t", "--tags", 'a"b'], "--tags"),
                                        (["resource", "list", "--goods-back-category", "x"],
                                         "--goods-back-category")])
def test_bad_flag_value_is_a_parser_error(run, sim, configured, args, flag):
    r = run("task", *args, env=configured)
    assert r.status == 1
    assert r.stdout == b""
    assert r.err.startswith('invalid argument "%s" for "%s" flag: ' % (args[-1].replace('"', '\\"'), flag))
    assert sim.requests() == []


@pytest.mark.parametrize(
    "args, label, method, endpoint, body, query",
    [
        (["image", "official"], "quoll task image official", "GET", "/images/official/list", None, None),
        (["resource", "list", "--goods-back-category", "3"], "quoll task resource list", "GET",
         "/task/goods/list-by-category", None, {"goodsBackCategory": "3", "pageNum": "1", "pageSize": "10"}),
        (["image", "personal", "--version-status", ""], "quoll task image personal", "GET", "/images/personal/list",
         None, {"pageNum": "1", "pageSize": "50", "versionStatus": ""}),
        (["image", "versions", "--image-id", " i1 "], "quoll task image versions", "GET", "/task/getImageVersion",
         None, {"imageId": "i1"}),
        (["storage", "list"], "quoll task storage list", "GET", "/qz/storage/list", None, {"folderPath": ""}),
        (["tag", "list", "--limit", "-1"], "quoll task tag list", "POST", "/task/getUserTag", None, {"limit": "200"}),
        (["tag", "update", "--task-id", "t1", "--tags", "a,b"], "quoll task tag update", "POST", "/task/updateTag",
         {"taskId": "t1", "taskTag": ["a", "b"], "task_id": "t1", "task_tag": ["a", "b"]}, None),
        (["note", "get", "--task-id", " t1"], "quoll task note get", "POST", "/task/getTaskNote",
         {"taskId": "t1", "task_id": "t1"}, None),
    ],
)
def test_dry_run(run, sim, configured, args, label, method, endpoint, body, query):
    r = run("task", *args, "--dry-run", env=configured)
    assert r.status == 10, r
    assert json.loads(r.stdout) == dry_run_envelope(label, method, endpoint, body, query)
    assert sim.requests() == []


@pytest.mark.parametrize("args", [["note", "get", "--task-id", " "], ["resource", "list", "--goods-back-category", "1"],
                                  ["image", "versions"]])
def test_validation_runs_before_dry_run(run, sim, configured, args):
    r = run("task", *args, "--dry-run", env=configured)
    assert r.status == 2, r
    assert json.loads(r.stderr)["error"]["code"] == "INVALID_ARGUMENT"


def test_experiment_log_session(run, sim, configured):
    """Write a note and tags on a task, read them back, find the tags among the user's."""

    def ok(*args):
        r = run("task", *args, env=configured)
        assert r.status == 0, r
        return r.json()["data"]

    ok("note", "update", "--task-id", "task_0002", "--note", "iter-1: lr=3e-4\nconverged at 2000")
    assert ok("note", "get", "--task-id", "task_0002")["taskNote"] == "iter-1: lr=3e-4\nconverged at 2000"
    ok("tag", "update", "--task-id", "task_0002", "--tags", "lr-sweep,baseline-x")
    assert ok("tag", "get", "--task-id", "task_0002")["taskTag"] == ["lr-sweep", "baseline-x"]
    assert {"lr-sweep", "baseline-x"} <= set(ok("tag", "list"))


def test_catalogue_session(run, sim, configured):
    """Find a training resource and an image version before creating a task."""

    def ok(*args):
        r = run("task", *args, env=configured)
        assert r.status == 0, r
        return r.json()["data"]

    goods = ok("resource", "list", "--goods-back-category", "3")
    assert goods["list"]
    images = ok("image", "official")
    versions = ok("image", "versions", "--image-id", images[0]["imageId"])
    assert versions and "imageVersion" in versions[0]
    assert "list" in ok("storage", "list")
    r = run("task", "storage", "list", "--folder-path", "no/such", env=configured)
    assert r.status == 3, r


def test_group_help(run):
    r = run("task", "image")
    assert r.status == 0
    assert ("Available Commands:\n"
            "  official    List official images\n"
            "  personal    List personal images\n"
            "  versions    List image versions\n") in r.out
    r = run("task", "tag", "update", "--help")
    assert "      --tags strings     tag list (comma-separated or repeat)\n" in r.out
    r = run("task", "image", "personal", "--help")
    assert '      --version-status string   version status (default "1")\n' in r.out
