"""The project command group end to end: exact requests, local refusals,
confirmation order, dry runs and the group help."""
import json

import pytest
from e2e_util import GLOBAL_FLAGS, OK, assert_local_failure, dry_run_envelope, local_error

PAGING_DEFAULTS = b'{"pageNum":1,"pageSize":50,"page_num":1,"page_size":50}'


PROJECT_HELP = """Project commands

Usage:
  quoll project [command]

Available Commands:
  create      Create project
  delete      Delete project
  edit        Edit project (e.g. rename)
  info        Get project info
  list        List projects

Flags:
  -h, --help   help for project

""" + GLOBAL_FLAGS + """
Use "quoll project [command] --help" for more information about a command.
"""



def test_group_help(run):
    r = run("project", "--help")
    assert (r.status, r.out, r.stderr) == (0, PROJECT_HELP, b"")


def test_leaf_help_shows_examples_and_flags(run):
    r = run("project", "list", "--help")
    assert r.status == 0
    assert r.out.startswith(
        "List projects\n\nUsage:\n  quoll project list [flags]\n\nExamples:\n"
        "  quoll project list\n  quoll project list --page 1 --limit 20\n\nFlags:\n")
    assert "      --limit int     page size (default 50)\n" in r.out
    assert "      --page int      page number (default 1)\n" in r.out
    assert "      --data string   request body as JSON string (mutually exclusive with --file)\n" in r.out


@pytest.mark.parametrize(
    "args, method, path, body",
    [
        (["list"], "POST", "/api/project/list", PAGING_DEFAULTS),
        # Paging flags always win, defaults included; other keys pass through.
        (["list", "--data", '{"pageNum":7,"keyword":"x","page_size":3}'], "POST", "/api/project/list",
         b'{"keyword":"x","pageNum":1,"pageSize":50,"page_num":1,"page_size":50}'),
        (["list", "--page", "0", "--limit", "-5"], "POST", "/api/project/list",
         b'{"pageNum":0,"pageSize":-5,"page_num":0,"page_size":-5}'),
        (["list", "--data", "  ", "--page", "3"], "POST", "/api/project/list",
         b'{"pageNum":3,"pageSize":50,"page_num":3,"page_size":50}'),
        (["create", "--data", '{"projectName":"a<b&c","n":1.5}'], "POST", "/api/project/create",
         b'{"n":1.5,"projectName":"a\\u003cb\\u0026c"}'),
        # No body at all still sends the JSON literal null; the server decides.
        (["create"], "POST", "/api/project/create", b"null"),
        (["create", "--data", "null"], "POST", "/api/project/create", b"null"),
        (["edit", "--data", "{}"], "POST", "/api/project/edit", b"{}"),
        (["edit", "--data", '{"projectId":"p1","projectName":"new"}'], "POST", "/api/project/edit",
         b'{"projectId":"p1","projectName":"new"}'),
        (["delete", "--yes", "--project-id", "  p1 "], "POST", "/api/project/del",
         b'{"projectId":"p1","project_id":"p1"}'),
        (["delete", "--yes", "--data", '{"project_id":"p2"}'], "POST", "/api/project/del",
         b'{"project_id":"p2"}'),
        (["delete", "--yes", "--data", '{"projectId":"old","x":[1]}', "--project-id", "p3"], "POST",
         "/api/project/del", b'{"projectId":"p3","project_id":"p3","x":[1]}'),
        # Any non-null value satisfies the id check and is sent unchanged.
        (["delete", "--yes", "--data", '{"projectId":""}'], "POST", "/api/project/del", b'{"projectId":""}'),
        (["delete", "--yes", "--data", '{"project_id":0}'], "POST", "/api/project/del", b'{"project_id":0}'),
        (["info", "--project-id", "a/b c"], "GET", "/api/project/info/a%2Fb%20c", b""),
        (["info", "--project-id", " PRO_1 "], "GET", "/api/project/info/PRO_1", b""),
        (["info", "--project-id", "x;y,z?é$&+:=@~"], "GET", "/api/project/info/x%3By%2Cz%3F%C3%A9$&+:=@~", b""),
    ],
)
def test_requests(run, sim, configured, args, method, path, body):
    sim.script({"path": "*", "json": OK})
    r = run("project", *args, env=configured)
    assert r.status == 0, r
    doc = r.json()
    assert doc["data"] == {"ok": 1}
    assert doc["meta"]["command"] == "quoll project " + args[0]
    assert doc["meta"]["method"] == method
    assert doc["meta"]["endpoint"] == path[len("/api"):]
    (req,) = sim.requests()
    assert (req.method, req.path, req.body) == (method, path, body)


def test_file_body(run, sim, configured, home):
    with open(home.path + "/project.json", "w") as f:
        f.write('{"projectName": "from-file", "projectDescription": "d"}\n')
    r = run("project", "create", "--file", "./project.json", env=configured)
    assert r.status == 0, r
    assert r.json()["data"]["projectName"] == "from-file"
    (req,) = sim.requests()
    assert req.body == b'{"projectDescription":"d","projectName":"from-file"}'


BAD_JSON_HINT = "use --data or --file with valid JSON"
JSON_HINT = "use --data or --file with JSON"
DELETE_BODY_HINT = "use --data or --file with JSON, or --project-id"
DELETE_ID_HINT = "use --project-id or --file/--data with projectId"
NOT_BOTH = "use either --data or --file, not both"


@pytest.mark.parametrize(
    "args, message, hint, given",
    [
        (["list", "--data", "[1]"], "invalid json body: ", BAD_JSON_HINT, None),
        (["list", "--data", "{}", "--file", "x.json"], NOT_BOTH, BAD_JSON_HINT, None),
        (["create", "--data", "{"], "invalid json body: ", JSON_HINT, None),
        (["create", "--file", "missing.json"], "read body file failed: ", JSON_HINT, None),
        (["edit"], "request body is required (project_id and project_name)", JSON_HINT, None),
        (["edit", "--data", "null"], "request body is required (project_id and project_name)", JSON_HINT, None),
        (["edit", "--data", '"s"'], "invalid json body: ", JSON_HINT, None),
        (["delete", "--yes"], "project-id is required", DELETE_ID_HINT, {"project-id": ""}),
        # The flag's value is echoed exactly as typed.
        (["delete", "--yes", "--project-id", "   "], "project-id is required", DELETE_ID_HINT,
         {"project-id": "   "}),
        (["delete", "--yes", "--data", '{"projectId":null}'], "project-id is required", DELETE_ID_HINT,
         {"project-id": ""}),
        (["delete", "--yes", "--data", "[]"], "invalid json body: ", DELETE_BODY_HINT, None),
        (["delete", "--yes", "--data", "{}", "--file", "a", "--project-id", "p"], NOT_BOTH, DELETE_BODY_HINT, None),
        (["info"], "project-id is required", "use --project-id <id>", {"project-id": ""}),
        # info echoes the trimmed value, so always the empty string.
        (["info", "--project-id", "   "], "project-id is required", "use --project-id <id>", {"project-id": ""}),
    ],
)
def test_local_failures(run, sim, configured, args, message, hint, given):
    label, error = local_error("quoll project " + args[0], message, hint)
    if given is not None:
        error["input"] = given
    assert_local_failure(run("project", *args, env=configured), sim, label, error)


def test_missing_body_file_names_the_path(run, sim, configured):
    r = run("project", "create", "--file", "nowhere/p.json", env=configured)
    assert r.status == 2
    assert "nowhere/p.json" in r.json()["error"]["message"]


@pytest.mark.parametrize(
    "args, label, method, endpoint, body",
    [
        (["project", "list", "--limit", "5"], "quoll project list", "POST", "/project/list",
         {"pageNum": 1, "pageSize": 5, "page_num": 1, "page_size": 5}),
        (["--yes", "project", "delete", "--project-id", "p9"], "quoll project delete", "POST", "/project/del",
         {"projectId": "p9", "project_id": "p9"}),
        (["project", "info", "--project-id", "a b"], "quoll project info", "GET", "/project/info/a%20b", None),
        (["project", "create"], "quoll project create", "POST", "/project/create", None),
    ],
)
def test_dry_run_sends_nothing(run, sim, configured, args, label, method, endpoint, body):
    r = run("--dry-run", *args, env=configured)
    assert r.status == 10, r
    assert json.loads(r.stdout) == dry_run_envelope(label, method, endpoint, body)
    assert sim.requests() == []


def test_server_answers_decide_the_status(run, sim, configured):
    r = run("project", "info", "--project-id", "PRO_9999", env=configured)
    assert r.status == 3
    assert r.json()["error"]["code"] == "1000404"
    r = run("project", "create", "--data", '{"projectName":"rl-locomotion"}', env=configured)
    assert r.status == 5
    assert r.json()["error"]["message_en"] == "Project already exists"
    r = run("project", "create", env=configured)  # the null body is the server's to refuse
    assert r.status == 2
    assert r.json()["error"]["message_en"] == "Parameter projectName is required"
