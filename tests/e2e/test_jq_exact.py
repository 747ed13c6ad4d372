"""--jq over integers that a double cannot hold: quoll answers exactly or refuses,
never prints an answer computed from rounded numbers."""
import json

import pytest

# Each is itself a double, and the neighbour of others that share it.
WIDE = [1790000000000000256, 2 ** 60, 9223372036854774784, -2 ** 63]


def answer(data):
    return {"path": "/api/task/info/t1", "json": {"success": True, "data": data}}


def refused(r):
    assert (r.status, r.stdout) == (2, b""), r
    err = json.loads(r.stderr)["error"]
    assert err["code"] == "INVALID_ARGUMENT", err
    assert "holds an integer of magnitude 2^53 or more" in err["message"], err
    assert "quoll evaluates exactly: " in err["message"], err
    return err["message"]


@pytest.mark.parametrize("n", WIDE)
@pytest.mark.parametrize("expr", [
    ".list[0].taskId | tojson",
    ".list | .[0:1] | .[0].taskId",
    ".list[0].taskId / 1",
    ".list[] | \"\\(.taskId)\"",
])
def test_jq_library_forms_over_wide_integers_are_refused(run, configured, sim, n, expr):
    sim.script(answer({"list": [{"taskId": n, "name": "a"}]}))
    message = refused(run("task", "info", "--task-id", "t1", "--jq", expr))
    assert "the input holds" in message and "not one quoll evaluates itself" in message


def test_jq_wide_integer_literal_in_the_filter_is_refused(run, configured, sim):
    sim.script(answer({"list": [{"taskId": 1, "name": "a"}]}))
    r = run("task", "info", "--task-id", "t1", "--jq", ".list[] | .taskId / 1, 9007199254740993")
    assert "the expression holds" in refused(r)


@pytest.mark.parametrize("n", WIDE)
@pytest.mark.parametrize("expr", [
    ".list | first | .taskId",
    "first(.list[]) | .taskId",
    ".list[0] | if .name == \"a\" then .taskId else 0 end",
    ".list | sort_by(.taskId) | .[0].taskId",
    ".list[0] | to_entries | .[1].value",
    ".list[0].taskId | tostring",
])
def test_jq_integers_that_are_doubles_keep_their_digits(run, configured, sim, n, expr):
    sim.script(answer({"list": [{"taskId": n, "name": "a"}]}))
    r = run("task", "info", "--task-id", "t1", "--jq", expr)
    assert (r.status, r.out, r.stderr) == (0, "%d\n" % n, b""), r


IDS = [1790000000000000001, 1790000000000000002, 1790000000000000003]


@pytest.mark.parametrize("expr,out", [
    ("first(.list[] | select(.taskId == 1790000000000000002)) | .name", "t1\n"),
    (".list[] | select(.taskId > 1790000000000000001) | .name", "t1\nt2\n"),
    (".ids | index(1790000000000000003)", "2\n"),
    (".ids | unique | length", "3\n"),
    (".list | group_by(.taskId) | length", "3\n"),
    (".list | sort_by(-.taskId) | .[0].name", "t2\n"),
    (".ids | contains([1790000000000000004])", "false\n"),
    (".ids | map(. - 1790000000000000000)", "[1,2,3]\n"),
    (".ids | map(. == 1790000000000000001) | all", "false\n"),
])
def test_jq_ids_sharing_one_double_are_told_apart(run, configured, sim, expr, out):
    sim.script(answer({"list": [{"taskId": i, "name": "t%d" % k} for k, i in enumerate(IDS)],
                       "ids": IDS}))
    r = run("task", "info", "--task-id", "t1", "--jq", expr)
    assert (r.status, r.out, r.stderr) == (0, out, b""), r


@pytest.mark.parametrize("data,expr,out", [
    # A ? after a whole term also ends on an error raised after it, as jq 1.6 does.
    ([], "[[]?|.a]?", "[]\n"),
    ([{"a": 1}, "s", {"a": 2}], "[[.] ?| .a]?, (.ke | .a)?", "[]\n"),
])
def test_jq_try_after_a_whole_term_answers_as_jq(run, configured, sim, data, expr, out):
    sim.script(answer(data))
    r = run("task", "info", "--task-id", "t1", "--jq", expr)
    assert (r.status, r.out, r.stderr) == (0, out, b""), r


def raw_answer(data_text):
    """The body as text, for numbers Python's json module cannot write
    (1790000000000000002.0 keeps its spelling only this way)."""
    return {"path": "/api/task/info/t1", "raw": '{"success":true,"data":%s}' % data_text,
            "headers": {"Content-Type": "application/json"}}


@pytest.mark.parametrize("data,expr,out", [
    # Past 64 bits the digits are the server's, never a double's.
    ('{"d":-9223372036854775809}', ".d", "-9223372036854775809\n"),
    ('{"d":-9223372036854775809}', "[.d], {a:.d}, (.d|tostring)",
     '[-9223372036854775809]\n{"a":-9223372036854775809}\n-9223372036854775809\n'),
    ('{"d":18446744073709551616}', ".", '{"d":18446744073709551616}\n'),
    ('{"d":100000000000000000000}', ".d", "100000000000000000000\n"),
    # One integer, however it is spelled.
    ('{"d":1790000000000000002}', ".d == 1790000000000000002.0, .d == 1.790000000000000002e18",
     "true\ntrue\n"),
    ('{"d":1790000000000000002.0}', ".d == 1790000000000000002, .d", "true\n1790000000000000002\n"),
    ('{"a":[1790000000000000001]}', ".a | contains([1790000000000000001.0])", "true\n"),
    ('{"a":12345678901234567890123}', ".a == 12345678901234567890124, .a < 12345678901234567890124",
     "false\ntrue\n"),
    # Text read as a number keeps its digits.
    ('{"s":"1790000000000000001"}', ".s | tonumber", "1790000000000000001\n"),
    ('{"x":"9007199254740993"}', "first(.x|tonumber)", "9007199254740993\n"),
    # Past the largest double: the largest, as jq 1.6 prints it.
    ('{"x":1e300}', "first(.x * 1e10)", "1.7976931348623157e+308\n"),
])
def test_jq_numbers_by_value_with_their_digits(run, configured, sim, data, expr, out):
    sim.script(raw_answer(data))
    r = run("task", "info", "--task-id", "t1", "--jq", expr)
    assert (r.status, r.out, r.stderr) == (0, out, b""), r


@pytest.mark.parametrize("data,expr", [
    # The library would hold these as doubles.
    ('{"d":1790000000000000002.0}', ".d | tojson"),
    ('{"d":18446744073709551616}', ".d / 1"),
    ('{"s":"1790000000000000001"}', ".s | tonumber | tojson"),
])
def test_jq_library_gets_no_number_a_double_would_round(run, configured, sim, data, expr):
    sim.script(raw_answer(data))
    refused(run("task", "info", "--task-id", "t1", "--jq", expr))


F1 = ('{"x":1790000000000000001,"g":1790000000000000001.5,"e":1.7900000000000000015e18,'
      '"m":-0.1000000000000000055511151231257827,"list":[{"id":"a","v":1790000000000000001.5}]}')


@pytest.mark.parametrize("expr,out", [
    ("[.list[] | select(.v > 1790000000000000001) | .id]", '["a"]\n'),
    ("[.x < .g, .x == .g, .x > .g, .g == .e]", "[true,false,false,true]\n"),
    ("[.x, .g] | sort", "[1790000000000000001,1790000000000000001.5]\n"),
    (".g, .e, .m, (.g | tostring)",
     "1790000000000000001.5\n1790000000000000001.5\n-0.1000000000000000055511151231257827\n"
     "1790000000000000001.5\n"),
    ("[.list[] | select(.v > 1790000000000000001.4) | .id]", '["a"]\n'),
    ("[.m == -0.1, .m > -0.1]", "[false,true]\n"),
])
def test_jq_digits_no_double_keeps_compare_and_print_exactly(run, configured, sim, expr, out):
    sim.script(raw_answer(F1))
    r = run("task", "info", "--task-id", "t1", "--jq", expr)
    assert (r.status, r.out, r.stderr) == (0, out, b""), r


@pytest.mark.parametrize("expr", [".g | floor", ".m | tojson", ".g + 0", ".m * 1"])
def test_jq_digits_no_double_keeps_are_not_computed_with(run, configured, sim, expr):
    sim.script(raw_answer(F1))
    assert "more digits than a double keeps" in refused(run("task", "info", "--task-id", "t1",
                                                             "--jq", expr))
