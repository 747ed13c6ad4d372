"""--jq, --all and --table against the simulator: what reaches standard output,
the requests sent, and the exit statuses."""
import json
import os
import pty
import subprocess

import pytest

from conftest import API_KEY


def seed(sim, tasks):
    sim._control("POST", "/__sim/seed", {"tasks": tasks})


def latency(sim, seconds):
    sim._control("POST", "/__sim/latency", {"seconds": seconds})


def page_answer(ids, total, num, size):
    rows = [{"taskId": i, "taskName": "n-" + i, "taskStatus": 5} for i in ids]
    # Bound to the page it answers: pages fetched side by side arrive in any order.
    return {"path": "/api/task/list", "page": num, "json": {"success": True, "data": {
        "list": rows, "total": total, "pageNum": num, "pageSize": size}}}


# ----- --jq -------------------------------------------------------------------


def test_jq_prints_one_result_per_line_strings_raw(run, configured, sim):
    r = run("task", "list", "--jq", ".list[].taskId")
    assert r.status == 0, r
    assert r.out == "task_0005\ntask_0004\ntask_0003\ntask_0002\ntask_0001\n"
    assert r.stderr == b""


def test_jq_renders_non_strings_as_compact_json_with_exact_integers(run, configured, sim):
    data = {"big": 9007199254740993, "neg": -9223372036854775807, "f": 1.5, "s": "<a&b>",
            "o": {"b": 1, "a": [True, None]}}
    sim.script({"path": "/api/task/info/x", "json": {"success": True, "data": data}})
    r = run("task", "info", "--task-id", "x", "--jq", ".big, .neg, .f, .o, .s, (.s|length), .")
    assert r.status == 0, r
    assert r.out.split("\n") == [
        "9007199254740993", "-9223372036854775807", "1.5", '{"a":[true,null],"b":1}', "<a&b>", "5",
        '{"big":9007199254740993,"f":1.5,"neg":-9223372036854775807,'
        '"o":{"a":[true,null],"b":1},"s":"\\u003ca\\u0026b\\u003e"}', ""]


def test_jq_leaves_failures_and_dry_runs_unfiltered(run, configured, sim):
    r = run("task", "info", "--task-id", "nope", "--jq", ".x")
    assert r.status == 3 and r.stdout == b""
    env = json.loads(r.stderr)
    assert env["success"] is False and env["error"]["message_en"] == "Task not found"

    r = run("task", "list", "--dry-run", "--jq", ".x")
    assert r.status == 10
    assert json.loads(r.stdout)["data"]["endpoint"] == "/task/list"


def test_jq_compile_error_is_refused_before_any_request(run, configured, sim):
    r = run("task", "list", "--jq", ".[[")
    assert r.status == 2 and r.stdout == b""
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT"
    assert err["message"].startswith("invalid --jq expression: ") and "syntax error" in err["message"]
    assert err["input"] == {"jq": ".[["}
    assert sim.requests() == []


def test_jq_runtime_error_is_invalid_argument_after_the_request(run, configured, sim):
    r = run("task", "list", "--jq", ".list[0].taskId.x")
    assert r.status == 2 and r.stdout == b""
    env = json.loads(r.stderr)
    assert env["error"]["code"] == "INVALID_ARGUMENT"
    assert env["error"]["message"] == '--jq failed: Cannot index string with string "x"'
    assert "request was sent" in env["error"]["hint"]
    assert env["meta"]["endpoint"] == "/task/list" and env["meta"]["status"] == 200
    assert len(sim.requests("/api/task/list")) == 1


def test_jq_keeps_ids_beyond_2_53_apart_and_refuses_library_forms_over_them(run, configured, sim):
    ids = [1790000000000000001, 1790000000000000002, 1790000000000000003]
    sim.script(*[{"path": "/api/task/info/x", "json": {"success": True, "data": {"ids": ids}}}] * 4)
    for expr, out in ((".ids[]", "1790000000000000001\n1790000000000000002\n1790000000000000003\n"),
                      (".ids[2]", "1790000000000000003\n"),
                      (".ids[] | select(. == 1790000000000000002)", "1790000000000000002\n")):
        r = run("task", "info", "--task-id", "x", "--jq", expr)
        assert (r.status, r.out, r.stderr) == (0, out, b""), expr
    # The library would compute from integers a double cannot hold: refused, never
    # printed as some input's digits.
    r = run("task", "info", "--task-id", "x", "--jq", ".ids[0] / 1")
    assert r.status == 2 and r.stdout == b"", r
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT" and "2^53 or more" in err["message"], err


@pytest.mark.parametrize("expr,status,out,err", [
    ("input", 2, "", "--jq failed: break"),
    ("[inputs]", 0, "[]\n", None),
    ("first(inputs)", 0, "", None),
    ("debug | .total", 0, "5\n", None),
    ('"bye\\n" | halt_error', 5, "", "bye\n"),
    (".total | halt_error(3)", 3, "", "5\n"),
    (".total, halt", 0, "5\n", ""),
])
def test_jq_library_builtins_give_results_or_errors_never_crashes(run, configured, sim, expr, status, out, err):
    r = run("task", "list", "--jq", expr)
    assert (r.status, r.out) == (status, out), r
    if expr.startswith("debug"):
        debug = json.loads(r.stderr)
        assert debug[0] == "DEBUG:" and debug[1]["total"] == 5
    elif status == 2:
        assert json.loads(r.stderr)["error"]["message"] == err
    elif err is not None:
        assert r.stderr.decode() == err


@pytest.mark.parametrize("expr", ['include "x"; .', 'import "x" as y; .', "module {}; ."])
def test_jq_module_directives_are_refused_before_any_request(run, configured, sim, expr):
    r = run("task", "list", "--jq", expr)
    assert r.status == 2 and r.stdout == b"", r
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT" and "not supported" in err["message"], err
    assert sim.requests() == []


def test_jq_environment_hides_the_api_key_only(run, configured, sim):
    env = dict(configured, QUOLL_API_KEY=API_KEY, JQ_SEEN="yes")
    r = run("task", "list", "--jq", "$ENV.QUOLL_API_KEY, env.QUOLL_API_KEY, $ENV.JQ_SEEN", env=env)
    assert (r.status, r.out) == (0, "null\nnull\nyes\n"), r
    assert API_KEY.encode() not in r.stdout + r.stderr


def test_jq_without_the_library_names_it_and_paths_still_work(run, configured, sim, tmp_path):
    (tmp_path / "libjq.so.1").write_bytes(b"")  # what a broken install leaves
    env = dict(configured, LD_LIBRARY_PATH=str(tmp_path))
    r = run("task", "list", "--jq", "tojson", env=env)
    assert r.status == 2 and r.stdout == b"", r
    err = json.loads(r.stderr)["error"]
    assert err["message"].startswith("--jq needs the jq library libjq.so.1, which could not be loaded"), err
    assert "libjq1" in err["hint"] and "syntax" not in err["hint"], err
    assert sim.requests() == []
    r = run("task", "list", "--jq", ".list[0].taskId", env=env)
    assert (r.status, r.out) == (0, "task_0005\n"), r


# ----- --all ------------------------------------------------------------------


def test_all_fetches_every_page_in_server_order(run, configured, sim):
    seed(sim, 120)
    one = run("task", "list", "--quiet")
    assert len(json.loads(one.stdout)["list"]) == 50

    sim.reset()
    seed(sim, 120)
    r = run("task", "list", "--all", "--limit", "50")
    assert r.status == 0, r
    env = json.loads(r.stdout)
    ids = [t["taskId"] for t in env["data"]["list"]]
    assert len(ids) == 120 and ids == sorted(set(ids), reverse=True)
    assert (env["data"]["total"], env["data"]["pageNum"], env["data"]["pageSize"]) == (120, 1, 120)
    assert env["meta"]["request_count"] == 3 and env["meta"]["endpoint"] == "/task/list"
    pages = [json.loads(q["body"])["pageNum"] for q in sim.requests("/api/task/list")]
    assert sorted(pages) == [1, 2, 3] and pages[0] == 1
    for q in sim.requests("/api/task/list"):
        b = json.loads(q["body"])
        assert b["pageSize"] == b["page_size"] == 50 and b["page_num"] == b["pageNum"]


def test_all_asks_for_large_pages_unless_limit_is_given(run, configured, sim):
    seed(sim, 120)
    r = run("task", "list", "--all", "--quiet")
    assert r.status == 0, r
    assert len(json.loads(r.stdout)["list"]) == 120
    [q] = sim.requests("/api/task/list")
    assert json.loads(q["body"])["pageSize"] == 500
    # A server that serves smaller pages than asked is paged by its own size.
    sim.reset()
    r = run("task", "resource", "list", "--goods-back-category", "3", "--all", "--quiet")
    assert r.status == 0, r
    assert all("pageSize=500" in q["path"] for q in sim.requests("/api/task/goods/list-by-category"))


def test_all_keeps_at_most_concurrency_requests_in_flight(run, configured, sim):
    seed(sim, 120)
    latency(sim, 0.15)
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "3", "--quiet")
    assert r.status == 0, r
    assert len(json.loads(r.stdout)["list"]) == 120
    in_flight = [q["in_flight"] for q in sim._control("GET", "/__sim/requests")]
    # The twelfth page is full, so one page more is asked for: it comes back empty.
    assert len(in_flight) == 13
    assert max(in_flight) <= 3
    # With 0.15 s per answer and eleven pages left, the workers overlap.
    assert max(in_flight) >= 2


def test_all_pages_through_query_parameters(run, configured, sim):
    r = run("task", "resource", "list", "--goods-back-category", "3", "--limit", "1", "--all", "--quiet")
    assert r.status == 0, r
    data = json.loads(r.stdout)
    assert len(data["list"]) == data["total"] == data["pageSize"] > 1
    queries = sorted(q["path"] for q in sim.requests("/api/task/goods/list-by-category"))
    # Every page is full, so one past the total is asked for and comes back empty.
    assert len(queries) == data["total"] + 1
    assert all("pageSize=1" in q for q in queries)


def test_all_with_page_is_refused(run, configured, sim):
    r = run("task", "list", "--all", "--page", "2")
    assert r.status == 2
    err = json.loads(r.stderr)["error"]
    assert err["message"] == "--all cannot be combined with --page"
    assert err["input"] == {"all": True, "page": 2}
    assert sim.requests() == []


def test_all_ends_with_a_failed_page(run, configured, sim):
    sim.script(page_answer(["a", "b"], 6, 1, 2),
               {"path": "/api/task/list", "json": {"success": False, "code": 1000404, "msg": "x",
                                                   "msgEn": "Project not found"}})
    r = run("task", "list", "--all", "--limit", "2", "--concurrency", "1")
    assert r.status == 3 and r.stdout == b""
    env = json.loads(r.stderr)
    assert env["error"]["code"] == "1000404"
    # the page after the failure is not asked for
    assert len(sim.requests("/api/task/list")) == 2


@pytest.mark.parametrize("pages, notice, ids", [
    # total shrinks on page 2
    ([page_answer(["a", "b"], 6, 1, 2), page_answer(["c", "d"], 4, 2, 2), page_answer(["e"], 4, 3, 2)],
     "notice: the total changed", ["a", "b", "c", "d", "e"]),
])
def test_all_ends_with_what_it_got_when_the_server_is_inconsistent(run, configured, sim, pages, notice, ids):
    sim.script(*pages)
    r = run("task", "list", "--all", "--limit", "2", "--concurrency", "1", "--quiet")
    assert r.status == 0, r
    assert [t["taskId"] for t in json.loads(r.stdout)["list"]] == ids
    assert notice in r.err
    assert len(sim.requests("/api/task/list")) == 3


@pytest.mark.parametrize("concurrency", ["1", "4"])
def test_all_stops_at_a_short_page_whatever_total_the_server_claims(run, configured, sim, concurrency):
    # Page 1 claims 10,000 items; the server holds 30. The pages past the short one
    # are not asked for (a few may already be in flight with concurrency).
    seed(sim, 30)
    sim.script(page_answer(["t%02d" % i for i in range(10)], 10000, 1, 10))
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", concurrency)
    assert r.status == 0, r
    env = json.loads(r.stdout)
    ids = [t["taskId"] for t in env["data"]["list"]]
    assert len(ids) == 30 and ids[:10] == ["t%02d" % i for i in range(10)]
    assert env["data"]["total"] == env["data"]["pageSize"] == 30
    sent = len(sim.requests("/api/task/list"))
    assert sent == env["meta"]["request_count"]
    assert 4 <= sent <= 4 + int(concurrency) - 1
    assert "notice: page 4 came back short; the list holds the 30 items the server sent" in r.err


@pytest.mark.parametrize("page_size", [10, 30, None])
def test_all_ends_at_a_page_that_ignores_the_limit(run, configured, sim, page_size):
    # The server answers every page with all 30 items, whatever was asked for.
    everything = page_answer(["t%02d" % i for i in range(30)], 30, 1, page_size)
    if page_size is None:
        del everything["json"]["data"]["pageSize"]
    sim.script(*[everything] * 4)
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "1", "--quiet")
    assert r.status == 0, r
    ids = [t["taskId"] for t in json.loads(r.stdout)["list"]]
    assert ids == ["t%02d" % i for i in range(30)]
    assert len(sim.requests("/api/task/list")) == 1
    assert r.err == ("notice: page 1 held 30 items, more than the 10 asked for: the server "
                     "ignores the page size, so no further page was asked for\n")


@pytest.mark.parametrize("total", [-5, 0, 12])
def test_all_follows_full_pages_past_a_total_they_prove_wrong(run, configured, sim, total):
    # 30 items in full pages of 10, then an empty page; the total claims fewer.
    pages = [page_answer(["t%02d" % i for i in range(n, n + 10)], total, n // 10 + 1, 10)
             for n in (0, 10, 20)]
    sim.script(*pages, page_answer([], total, 4, 10))
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "4", "--quiet")
    assert r.status == 0, r
    data = json.loads(r.stdout)
    assert [t["taskId"] for t in data["list"]] == ["t%02d" % i for i in range(30)]
    assert data["total"] == 30
    assert [json.loads(q["body"])["pageNum"] for q in sim.requests("/api/task/list")] == [1, 2, 3, 4]
    assert r.err == ("notice: the server reports %d items, but its pages held more: the total is "
                     "wrong; pages past it were asked for one at a time, and the list holds the 30 "
                     "items the server sent\n" % total)


def test_all_past_a_wrong_total_stops_when_the_server_ignores_the_page_number(run, configured, sim):
    same = page_answer(["t%02d" % i for i in range(10)], 0, 1, 10)
    del same["page"]  # the same answer, whatever page is asked for
    sim.script(*[same] * 5)
    r = run("task", "list", "--all", "--limit", "10", "--quiet")
    assert r.status == 0, r
    assert [t["taskId"] for t in json.loads(r.stdout)["list"]] == ["t%02d" % i for i in range(10)]
    assert len(sim.requests("/api/task/list")) == 2
    assert "notice: page 2 only repeats items of earlier pages; the list ends before it\n" in r.err


def test_all_asks_for_the_rows_overlapping_pages_pushed_out(run, configured, sim):
    # Pages 0-9, 9-18, 19-28 and a total of 30: the repeated t09 leaves t29 unsent.
    ids = ["t%02d" % i for i in range(30)]
    sim.script(page_answer(ids[0:10], 30, 1, 10), page_answer(ids[9:19], 30, 2, 10),
               page_answer(ids[19:29], 30, 3, 10), page_answer(ids[29:30], 30, 4, 10))
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "4",
            "--jq", ".list[].taskId")
    assert r.status == 0, r
    assert sorted(set(r.out.split())) == ids
    assert [json.loads(q["body"])["pageNum"] for q in sim.requests("/api/task/list")] == [1, 2, 3, 4]
    assert r.err == ("notice: page 2 repeats 1 items of earlier pages; the list keeps them as the "
                     "server sent them\n")


@pytest.mark.parametrize("last, notice", [
    # The row never comes: the shortfall is said, in distinct rows.
    ([], "notice: page 4 came back short; the list holds the 30 items the server sent: 29 "
         "distinct of the 30 it reports\n"),
    (["t00"], "notice: page 4 only repeats items of earlier pages; the list ends before it\n"
              "notice: the server reports 30 items; the list holds 29 distinct ones\n"),
])
def test_all_says_when_overlapping_pages_leave_rows_out(run, configured, sim, last, notice):
    ids = ["t%02d" % i for i in range(30)]
    sim.script(page_answer(ids[0:10], 30, 1, 10), page_answer(ids[9:19], 30, 2, 10),
               page_answer(ids[19:29], 30, 3, 10), page_answer(last, 30, 4, 10))
    r = run("task", "list", "--all", "--limit", "10", "--jq", ".list[].taskId")
    assert r.status == 0, r
    assert len(r.out.split()) == 30 and len(set(r.out.split())) == 29
    assert r.err == ("notice: page 2 repeats 1 items of earlier pages; the list keeps them as the "
                     "server sent them\n" + notice)


def test_all_says_when_the_pages_end_below_the_total(run, configured, sim):
    # 30 items in full pages of 10, a total of 31: page 4 comes back empty.
    sim.script(*[page_answer(["t%02d" % i for i in range(n, n + 10)], 31, n // 10 + 1, 10)
                 for n in (0, 10, 20)], page_answer([], 31, 4, 10))
    r = run("task", "list", "--all", "--limit", "10", "--quiet")
    assert r.status == 0, r
    assert len(json.loads(r.stdout)["list"]) == 30
    assert r.err == ("notice: page 4 came back short; the list holds the 30 items the server sent, "
                     "of the 31 it reports\n")


def test_all_past_a_wrong_total_is_cut_in_bounded_pages_and_said(run, configured, sim):
    # Every page full of new rows, a total of 0: without a bound the run never ends.
    sim.script(*[page_answer(["t%04d" % i for i in range(n * 10, n * 10 + 10)], 0, n + 1, 10)
                 for n in range(200)])
    r = run("task", "list", "--all", "--limit", "10", "--quiet")
    assert r.status == 0, r
    assert len(json.loads(r.stdout)["list"]) == 1010
    assert len(sim.requests("/api/task/list")) == 101
    assert r.err == (
        "notice: the server reports 0 items, but its pages held more: the total is wrong; pages "
        "past it were asked for one at a time, and the list holds the 1010 items the server sent\n"
        "notice: no page came back short within the first 101 pages; the list holds the first "
        "1010 items\n")


@pytest.mark.parametrize("total, sent, notice", [
    # a total that ends on a page boundary: one page more, which comes back empty
    ('"30"', 4, ""),
    ('" 30 "', 4, ""),
    # without a usable total the run goes on to the first short page
    ('"lots"', 4, "notice: the server's total is not a number; pages were fetched until one came back short"),
    (None, 4, ""),
])
def test_all_reads_a_total_sent_as_text_and_never_stops_at_page_one_without_one(run, configured, sim, total, sent, notice):
    def answer(ids):
        data = {"list": [{"taskId": i} for i in ids], "pageNum": 1, "pageSize": 10}
        if total is not None:
            data["total"] = json.loads(total)
        return {"path": "/api/task/list", "json": {"success": True, "data": data}}
    sim.script(answer(["a%d" % i for i in range(10)]), answer(["b%d" % i for i in range(10)]),
               answer(["c%d" % i for i in range(10)]), answer([]))
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "1", "--quiet")
    assert r.status == 0, r
    data = json.loads(r.stdout)
    assert len(data["list"]) == data["total"] == 30
    assert len(sim.requests("/api/task/list")) == sent
    assert r.err == (notice + "\n" if notice else "")


def test_all_sends_the_cookies_of_page_one_on_every_later_page(run, configured, sim):
    seed(sim, 120)
    first = page_answer(["p%02d" % i for i in range(10)], 120, 1, 10)
    first["headers"] = {"Set-Cookie": "sid=s1; Path=/"}
    sim.script(first)
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "4", "--quiet")
    assert r.status == 0, r
    reqs = sim.requests("/api/task/list")
    assert len(reqs) == 13  # the last page is full: one more, empty
    assert reqs[0]["headers"].get("Cookie") is None
    assert [q["headers"].get("Cookie") for q in reqs[1:]] == ["sid=s1"] * 12
    # The workers draw on one pool of connections: never more than four at once.
    assert len({tuple(q["peer"]) for q in reqs}) <= 4


def test_all_dry_run_previews_page_one(run, configured, sim):
    r = run("project", "list", "--all", "--dry-run", "--quiet")
    assert r.status == 10
    assert json.loads(r.stdout)["body"] == {"pageNum": 1, "pageSize": 500, "page_num": 1, "page_size": 500}
    assert sim.requests() == []


# ----- --table ----------------------------------------------------------------


def test_table_lists_tasks_fitted_to_columns(run, configured, sim):
    env = dict(configured, COLUMNS="60")
    r = run("task", "list", "--table", env=env)
    assert r.status == 0, r
    lines = r.out.splitlines()
    assert lines[0].split() == ["ID", "NAME", "STATUS", "PROJECT", "CREATED"]
    assert len(lines) == 6
    assert all(len(line) <= 60 for line in lines), lines
    assert "\x1b[" not in r.out  # not a terminal: no colour
    assert lines[1].startswith("task_0005") and "failed" in lines[1]

    narrow = run("task", "list", "--table", env=dict(configured, COLUMNS="30"))
    assert all(len(line) <= 30 for line in narrow.out.splitlines())
    assert "…" in narrow.out
    # The id, which the next command needs, is cut last: whole down to its own width.
    ids = [line.split()[0] for line in lines[1:]]
    for width in ("30", "12", "9"):
        r = run("task", "list", "--table", env=dict(configured, COLUMNS=width))
        assert [line.split()[0] for line in r.out.splitlines()[1:]] == ids, (width, r.out)


def test_table_object_and_failure(run, configured, sim):
    r = run("task", "info", "--task-id", "task_0001", "--table")
    assert r.status == 0, r
    assert "\ntaskId:                task_0001\n" in "\n" + r.out
    assert "\ntaskTag:               [\"baseline\",\"ppo\"]\n" in "\n" + r.out

    r = run("task", "info", "--task-id", "nope", "--table")
    assert r.status == 3 and r.stdout == b""
    assert r.err == "FAILED\ncode: 1000404\nmessage: 任务不存在\nmessage_en: Task not found\n"


def _run_on_terminal(quoll_bin, args, env):
    leader, follower = pty.openpty()
    proc = subprocess.Popen([quoll_bin] + args, env=env, stdout=follower, stderr=subprocess.PIPE)
    os.close(follower)
    chunks = []
    while True:
        try:
            data = os.read(leader, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout=30)
    os.close(leader)
    return b"".join(chunks).decode()


def test_table_colours_states_only_on_a_terminal_without_no_color(quoll_bin, configured, sim):
    env = dict(configured, COLUMNS="100")
    out = _run_on_terminal(quoll_bin, ["task", "list", "--table"], env)
    assert "\x1b[32mfinished\x1b[0m" in out and "\x1b[31mfailed\x1b[0m" in out
    env["NO_COLOR"] = "1"
    out = _run_on_terminal(quoll_bin, ["task", "list", "--table"], env)
    assert "\x1b[" not in out and "finished" in out


def test_all_on_model_checkpoints(run, configured, sim):
    r = run("task", "model", "list", "--task-id", "task_0001", "--limit", "4", "--all", "--quiet")
    assert r.status == 0, r
    data = json.loads(r.stdout)
    assert [m["checkpoint"] for m in data["list"]] == [str(s) for s in range(3000, 0, -500)]
    bodies = [json.loads(q["body"]) for q in sim.requests("/api/task/model/info")]
    assert sorted(b["pageNum"] for b in bodies) == [1, 2]
    assert all(b["taskId"] == "task_0001" for b in bodies)


@pytest.mark.parametrize("mode", [["--quiet"], ["--jq", ".list[].taskId"], ["--table"], []])
def test_output_that_cannot_be_written(quoll_bin, home, configured, mode):
    cmd = [quoll_bin, "task", "list", "--all", *mode]
    # The reader went away (`| head -1`): nobody is left to tell, the status says it.
    rfd, wfd = os.pipe()
    os.close(rfd)
    try:
        r = subprocess.run(cmd, env=configured, cwd=home.path, stdin=subprocess.DEVNULL, stdout=wfd,
                           stderr=subprocess.PIPE, timeout=30)
    finally:
        os.close(wfd)
    assert (r.returncode, r.stderr) == (1, b"")
    # Any other failure is reported with its cause.
    with open("/dev/full", "wb") as full:
        r = subprocess.run(cmd, env=configured, cwd=home.path, stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, timeout=30)
    assert (r.returncode, r.stderr) == (1, b"write output failed: No space left on device\n")


def _pages_of(ids, total, size, skip=()):
    # The rows in pages of `size`, each bound to its page; pages in `skip` come back empty.
    pages = [ids[n:n + size] for n in range(0, len(ids), size)]
    return [page_answer([] if i + 1 in skip else rows, total, i + 1, size)
            for i, rows in enumerate(pages)]


@pytest.mark.parametrize("total", [10, 20, 40, '"40"'])
def test_all_follows_full_pages_past_a_total_that_is_a_multiple_of_the_page_size(run, configured, sim, total):
    # 95 rows served in full pages of 10; a total that ends on a page boundary is no end.
    ids = ["t%02d" % i for i in range(95)]
    answers = _pages_of(ids, total, 10)
    if total == '"40"':
        for a in answers:
            a["json"]["data"]["total"] = "40"
    sim.script(*answers)
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "4", "--quiet")
    assert r.status == 0, r
    data = json.loads(r.stdout)
    assert [t["taskId"] for t in data["list"]] == ids
    assert sorted(json.loads(q["body"])["pageNum"] for q in sim.requests("/api/task/list")) == list(range(1, 11))
    assert r.err == ("notice: the server reports %d items, but its pages held more: the total is "
                     "wrong; pages past it were asked for one at a time, and the list holds the 95 "
                     "items the server sent\n" % (40 if total == '"40"' else total))


def test_all_asks_one_page_past_an_exact_total_on_a_page_boundary(run, configured, sim):
    # A true total of 30 in pages of 10: the one page more comes back empty, and nothing is said.
    seed(sim, 30)
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "1", "--quiet")
    assert r.status == 0, r
    assert len(json.loads(r.stdout)["list"]) == 30
    assert [json.loads(q["body"])["pageNum"] for q in sim.requests("/api/task/list")] == [1, 2, 3, 4]
    assert r.err == ""


def test_all_says_what_pages_fetched_past_a_short_one_held(run, configured, sim):
    # 95 rows, page 3 empty; pages after it fetched side by side hold rows the list leaves out.
    ids = ["t%02d" % i for i in range(95)]
    sim.script(*_pages_of(ids, 95, 10, skip={3}))
    latency(sim, 0.2)
    r = run("task", "list", "--all", "--limit", "10", "--concurrency", "16", "--quiet")
    assert r.status == 0, r
    assert [t["taskId"] for t in json.loads(r.stdout)["list"]] == ids[:20]
    later = [n for n in (json.loads(q["body"])["pageNum"] for q in sim.requests("/api/task/list")) if n > 3]
    assert later, "the pages after page 3 were in flight beside it"
    rows = sum(5 if n == 10 else 10 for n in later)
    assert r.err == ("notice: page 3 came back short; the list holds the 20 items the server sent, "
                     "of the 95 it reports; %d later pages, fetched beside it, held %d more items "
                     "that the list does not hold\n" % (len(later), rows))


@pytest.mark.parametrize("args", [
    ["task", "list", "--all", "--limit", "0"],
    ["task", "list", "--all", "--limit", "-1"],
    ["project", "list", "--limit", "0", "--all"],
    ["task", "resource", "list", "--goods-back-category", "3", "--all", "--limit", "0"],
    ["task", "model", "list", "--task-id", "t1", "--all", "--limit", "-3"],
])
def test_all_refuses_a_page_size_below_one_before_any_request(run, configured, sim, args):
    r = run(*args)
    assert r.status == 2 and r.stdout == b"", r
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT"
    limit = int(args[args.index("--limit") + 1])
    assert err["message"] == "--limit must be at least 1 with --all"
    assert err["input"] == {"all": True, "limit": limit}
    assert sim.requests() == []
