"""Runs compared: the hyper-parameters that differ and the last value of every
chart key the tasks share, with exact differences."""
import json

HP_A = "seed: 42\nalgorithm:\n  learning_rate: 0.0003\n  gamma: 0.99\nlayers:\n  - 256\n  - 128\nname: run  # a comment\n"
HP_B = "seed: 42\nalgorithm:\n  learning_rate: 0.001\n  gamma: 0.99\nlayers:\n  - 256\n  - 64\nextra: yes\n"


def ok(path, data):
    return {"path": path, "times": 0, "json": {"success": True, "data": data}}


def points(*pairs):
    return {"points": [{"step": s, "value": v, "time": "2026-03-19 09:00:00"} for s, v in pairs]}


def script_two(sim):
    sim.script(
        ok("/api/task/hp/info/a", {"taskId": "a", "hpFileContent": HP_A}),
        ok("/api/task/hp/info/b", {"taskId": "b", "hpFileContent": HP_B}),
        ok("/api/task/data/keys/a", ["reward", "big", "tenths", "only-a", "text"]),
        ok("/api/task/data/keys/b", ["text", "tenths", "big", "reward", "only-b"]),
    )


SERIES = {
    "a": {"reward": points((0, 1), (10, 5.5), (3, 9)), "big": points((1, 12345678901234567890)),
          "tenths": points((1, 0.1)), "text": points((1, "7"))},
    "b": {"reward": points((0, 2), (10, 3.25), (10, 4.75)), "big": points((1, 12345678901234567891)),
          "tenths": points((1, 0.3)), "text": points((1, "x"))},
}


def test_compare_reports_only_differences_exactly(run, configured, sim):
    script_two(sim)
    # The command asks key by key, task by task, in the first task's key order.
    order = [("a", "reward"), ("b", "reward"), ("a", "big"), ("b", "big"), ("a", "tenths"), ("b", "tenths"),
             ("a", "text"), ("b", "text")]
    sim.script(*[{"path": "/api/task/data/info", "json": {"success": True, "data": SERIES[t][k]}}
                 for t, k in order])
    r = run("task", "compare", "--task-id", "a", "--task-id", "b", env=configured)
    assert r.status == 0, r
    data = json.loads(r.stdout)["data"]
    assert data["tasks"] == ["a", "b"]
    assert data["hyperparameters"] == [
        {"name": "algorithm.learning_rate", "values": ["0.0003", "0.001"]},
        {"name": "layers[1]", "values": ["128", "64"]},
        {"name": "name", "values": ["run", None]},
        {"name": "extra", "values": [None, "yes"]},
    ]
    charts = {c["data_key"]: c for c in data["charts"]}
    assert list(charts) == ["reward", "big", "tenths", "text"]  # shared keys only, first task's order
    # Last = at the greatest step; of equal steps the later one.
    assert charts["reward"]["last"] == [5.5, 4.75] and charts["reward"]["difference"] == [0, -0.75]
    assert b"12345678901234567891" in r.stdout and charts["big"]["difference"] == [0, 1]
    assert charts["tenths"]["difference"] == [0, 0.2]  # not 0.19999999999999998
    assert charts["text"]["last"] == ["7", "x"] and charts["text"]["difference"] == [0, None]
    bodies = [json.loads(q["body"]) for q in sim.requests("/api/task/data/info")]
    assert [(b["task_id"], b["data_key"]) for b in bodies] == order


def test_last_values_keep_the_digits_the_server_sent(run, configured, sim):
    script_two(sim)
    # The answers' own texts: digits past a double's, and forms a double writes otherwise.
    sent = {("a", "reward"): "0.3", ("b", "reward"): "12345678901234567890123",
            ("a", "big"): "1.0", ("b", "big"): "-98765432109876543210.5",
            ("a", "tenths"): "1e2", ("b", "tenths"): "1.0e-3", ("a", "text"): "1", ("b", "text"): "2"}
    order = [("a", "reward"), ("b", "reward"), ("a", "big"), ("b", "big"), ("a", "tenths"), ("b", "tenths"),
             ("a", "text"), ("b", "text")]
    sim.script(*[{"path": "/api/task/data/info", "headers": {"Content-Type": "application/json"},
                  "raw": '{"success": true, "data": {"points": [{"step": 1, "value": %s}]}}' % sent[o]}
                 for o in order])
    r = run("task", "compare", "--task-id", "a", "--task-id", "b", env=configured)
    assert r.status == 0, r
    charts = {c["data_key"]: c for c in json.loads(r.stdout)["data"]["charts"]}
    # An integer keeps its digits as a number; a value a double would round is its text.
    assert charts["reward"]["last"] == [0.3, 12345678901234567890123]
    assert charts["reward"]["difference"] == [0, "12345678901234567890122.7"]
    # So does a fraction of more digits than its double keeps.
    assert isinstance(charts["big"]["last"][1], float), charts
    assert b"-98765432109876543210.5\n" in r.stdout and b'"-98765432109876543210.5"' not in r.stdout
    assert charts["big"]["difference"] == [0, "-98765432109876543211.5"]
    assert charts["tenths"]["last"] == [100, 0.001] and charts["tenths"]["difference"] == [0, -99.999]


def test_a_task_compared_with_itself_and_the_table(run, configured, sim):
    r = run("task", "compare", "--task-id", "task_0001", "--task-id", "task_0001", env=configured)
    data = json.loads(r.stdout)["data"]
    assert data["hyperparameters"] == [] and data["charts"]
    assert all(set(c["difference"]) == {0} and c["last"][0] == c["last"][1] for c in data["charts"])
    r = run("task", "compare", "--task-id", "task_0001", "--task-id", "task_0002", "--table",
            env=dict(configured, COLUMNS="100"))
    assert r.status == 0, r
    lines = r.out.splitlines()
    assert lines[0] == "no hyper-parameters differ" and lines[1] == ""
    assert lines[2].split() == ["CHART", "KEY", "task_0001", "task_0002", "DIFFERENCE"]
    row = lines[3].split()
    assert row[0] == "Train/mean_reward" and float(row[3]) == round(float(row[2]) - float(row[1]), 6)
    # Columns line up: every row's cells start where the header's do.
    at = [lines[2].index(h) for h in ("task_0001", "task_0002", "DIFFERENCE")]
    for line in lines[3:]:
        assert all(line[i - 1] == " " and line[i] != " " for i in at), line


def test_compare_refusals(run, configured, sim):
    for args in (["--task-id", "a"], []):
        r = run("task", "compare", *args, env=configured)
        assert r.status == 2 and json.loads(r.stderr)["error"]["message"] == "two task ids or more are needed"
    assert sim.requests() == []
    r = run("task", "compare", "--task-id", "task_0001", "--task-id", "nope", env=configured)
    assert r.status == 3 and json.loads(r.stderr)["error"]["code"] == "1000404", r


def bomb(levels=9):
    lines = ["l0: &l0 [x, x, x, x, x, x, x, x, x]"]
    for i in range(1, levels):
        lines.append("l%d: &l%d [%s]" % (i, i, ", ".join(["*l%d" % (i - 1)] * 9)))
    return "\n".join(lines) + "\n"


def test_hyper_parameters_compare_as_yaml_values(run, configured, sim):
    files = {
        "a": "'lr': 1\nb: 0.001\nc: 0.99\nd: null\ne: {x: 1, y: [1, 2]}\nf: 0x10\ng: text\nh: true\n",
        "b": "lr: 1\nb: 1.0e-3\nc: 0.990\nd: ~\ne:\n  x: 1.0\n  y:\n    - 1\n    - 3\nf: 16\ng: 'text'\nh: True\n",
        "c": '{"lr": 1, "b": 0.0010, "c": 0.99, "d": null, "e": {"x": 1, "y": [1, 2]}, "f": 16, "g": "text", "h": true}',
        "bad": "a: [1, 2\n",
        "bomb": bomb(),
    }
    for t, text in files.items():
        sim.script(ok("/api/task/hp/info/" + t, {"taskId": t, "hpFileContent": text}),
                   ok("/api/task/data/keys/" + t, []))
    r = run("task", "compare", *[a for t in ("a", "b", "c") for a in ("--task-id", t)], env=configured)
    assert r.status == 0, r
    data = json.loads(r.stdout)["data"]
    assert data["hyperparameters"] == [{"name": "e.y[1]", "values": ["2", "3", "2"]}]
    assert data["hyperparameter_errors"] == []
    # A file that is no YAML, or one whose aliases would expand without end, is said to be so.
    r = run("task", "compare", "--task-id", "bad", "--task-id", "bomb", env=configured, timeout=20)
    assert r.status == 0, r
    data = json.loads(r.stdout)["data"]
    errors = {e["task_id"]: e["error"] for e in data["hyperparameter_errors"]}
    assert errors["bad"].startswith("the hyper-parameters are not valid YAML: line ")
    assert errors["bomb"] == "the hyper-parameters are not valid YAML: more than 200000 nodes (alias expansion?)"
    assert data["hyperparameters"] == []


def test_agents_are_told_two_ids_at_least(home, quoll_bin, configured, sim):
    from mcp_client import McpProcess
    mcp = McpProcess(quoll_bin, configured, home.path, "mcp", "--toolsets", "all")
    mcp.initialize()
    tools = {t["name"]: t for t in mcp.request("tools/list")["result"]["tools"]}
    ids = tools["task_compare"]["inputSchema"]["properties"]["task_id"]
    assert ids["type"] == "array" and ids["minItems"] == 2
    reply = mcp.call("task_compare", {"task_id": ["task_0001"]})
    mcp.close()
    err = reply["result"]["structuredContent"]["error"]
    assert reply["result"]["isError"] and err["code"] == "INVALID_ARGUMENT", reply
    assert err["message"] == ('argument "task_id" must be an array, each item a string, of 2 items or more, '
                              'not ["task_0001"]')
    assert sim.requests() == []
