"""Numbers from the platform keep their own digits wherever quoll prints them
unchanged: an integer that no 64-bit integer holds is written as the platform
wrote it, never as a double's short form (1e+30 is not the integer
1000000000000000000000000000000 to a reader that keeps integers exact), and so
is a fraction its double would print as another number, as --jq prints it.
Other numbers spelled with a fraction or an exponent print as before."""
import json

import pytest

from test_front_doors import batch_line, mcp_call

# (key, literal as the platform writes it, as quoll prints it)
NUMBERS = [
    ("a", "9007199254740993.5", "9007199254740993.5"),
    ("b", "1.00000000000000000001", "1.00000000000000000001"),
    ("c", "123000000000000000000000", "123000000000000000000000"),
    ("d", "123456789012345678901234.5", "123456789012345678901234.5"),
    ("e", "1E+30", "1e+30"),
    ("f", "10e29", "1e+30"),
    ("g", "0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"),
    ("h", "1.0", "1"),
    ("i", "-1.2345678901234567891e-30", "-1.2345678901234567891e-30"),
    ("j", "1.50000000000000000000", "1.5"),
    ("k", "-9223372036854775809", "-9223372036854775809"),
    ("m", "-0", "-0"),
    ("n", "-1000000000000000000000000000000", "-1000000000000000000000000000000"),
    ("p", "18446744073709551616", "18446744073709551616"),
    ("q", "123456789012345678901234567891", "123456789012345678901234567891"),
    ("r", "1" + "0" * 308, "1" + "0" * 308),
    ("x", "1000000000000000000000000000000", "1000000000000000000000000000000"),
    ("z", "100000000000000000000", "100000000000000000000"),
]
TEXT = "{" + ",".join('"%s":%s' % (k, lit) for k, lit, _ in NUMBERS) + "}"
BODY = '{"success":true,"data":%s}' % TEXT
INDENTED = "{\n" + ",\n".join('  "%s": %s' % (k, out) for k, _, out in NUMBERS) + "\n}"
COMPACT = "{" + ",".join('"%s":%s' % (k, out) for k, _, out in NUMBERS) + "}"


def answer(body=BODY):
    return {"path": "/api/task/info/t1", "raw": body}


def info(run, *flags):
    return run("task", "info", "--task-id", "t1", *flags)


def as_read(text):
    """Each number as a reader that keeps integers exact sees it."""
    return {k: (type(v).__name__, v) for k, v in json.loads(text).items()}


WANT = as_read(COMPACT)
OUT = {k: out for k, _, out in NUMBERS}


def test_the_renderings_print_each_number_as_the_platform_wrote_it(run, configured, sim):
    sim.script([answer()] * 3)
    plain = info(run)
    assert plain.status == 0, plain
    data = plain.out.split('"data": ', 1)[1].split(',\n  "meta"', 1)[0]
    assert data == INDENTED.replace("\n", "\n  "), plain.out
    quiet = info(run, "--quiet")
    assert (quiet.status, quiet.out) == (0, INDENTED + "\n"), quiet
    table = info(run, "--table")
    assert table.status == 0, table
    # A cell is cut at its width, the long one too.
    assert [l for l in table.out.splitlines() if not l.startswith("r: ")] == [
        "%s: %s" % (k, out) for k, _, out in NUMBERS if k != "r"], table.out
    assert "r: 1000000000" in table.out, table.out


def test_human_prints_the_data_with_its_digits(run, configured, sim):
    sim.script(answer())
    r = info(run, "--human")
    assert r.status == 0, r
    assert INDENTED in r.out, r.out


@pytest.mark.parametrize("expr, out", [
    (".x, .n, .k, .p, .c", "1000000000000000000000000000000\n-1000000000000000000000000000000\n"
                           "-9223372036854775809\n18446744073709551616\n123000000000000000000000\n"),
    ("[.x, .n, .k, .p, .q, .c, .z, .r]", "[%s]\n" % ",".join(OUT[k] for k in "xnkpqczr")),
    ("{e, x}", '{"e":1e+30,"x":1000000000000000000000000000000}\n'),
    ("[.x, 5] | sort", "[5,1000000000000000000000000000000]\n"),
    ("[.n, .x, .z] | max, min", "1000000000000000000000000000000\n-1000000000000000000000000000000\n"),
    (".z | tostring", "100000000000000000000\n"),
    (".x | tostring", "1000000000000000000000000000000\n"),
    ("[.x, .c, .z] | @csv", "1000000000000000000000000000000,123000000000000000000000,100000000000000000000\n"),
    ("[.n, .z] | @tsv", "-1000000000000000000000000000000\t100000000000000000000\n"),
    ("[.x] | tostring", "[1000000000000000000000000000000]\n"),
    ("-.x", "-1000000000000000000000000000000\n"),
    # Spelled with an exponent, as the library prints them.
    (".e, .f, (.e | tostring), ([.f] | @csv)", "1e+30\n1e+30\n1e+30\n1e+30\n"),
    (".m, .h, .j", "-0\n1\n1.5\n"),
    # A fraction a double would print as another number, as the renderings print it.
    (".", COMPACT + "\n"),
    ("[.a, .b, .d, .g, .i]", "[%s]\n" % ",".join(OUT[k] for k in "abdgi")),
    # Arithmetic is exact, as before.
    (".x + 1", "1000000000000000000000000000001\n"),
    (".x == 1E+30, .x == .e, .c > 123000000000000000000000", "true\ntrue\nfalse\n"),
])
def test_jq_passes_the_digits_through(run, configured, sim, expr, out):
    sim.script(answer())
    r = info(run, "--jq", expr)
    assert (r.status, r.out, r.stderr) == (0, out, b""), r


def test_batch_and_mcp_carry_the_digits(run, quoll_bin, home, configured, sim):
    sim.script([answer()] * 2)
    line = batch_line(run, configured, ["task", "info", "--task-id", "t1"])
    assert line["exit"] == 0, line
    r = run("batch", env=configured, stdin=b'["task","info","--task-id","t1"]\n')
    assert '"data":%s' % COMPACT in r.out, r.out
    sim.script(answer())
    result = mcp_call(quoll_bin, configured, home.path, "task_info", {"task_id": "t1"})
    text = result["content"][0]["text"]
    assert as_read(json.dumps(json.loads(text)["data"])) == WANT, text
    assert result["structuredContent"]["data"] == json.loads(COMPACT), result
    assert as_read(json.dumps(result["structuredContent"]["data"])) == WANT, result


def test_raw_and_built_answers_agree_in_a_list(run, configured, sim):
    # A list holds the numbers in rows, with a key repeated: the last one is kept.
    rows = ",".join('{"id":%s,"id":%s}' % (lit, lit) for _, lit, _ in NUMBERS)
    sim.script({"path": "/api/task/list", "raw": '{"success":true,"data":{"list":[%s],"total":%d}}'
                % (rows, len(NUMBERS))})
    r = run("task", "list", "--quiet")
    assert r.status == 0, r
    ids = [row["id"] for row in json.loads(r.out)["list"]]
    assert [json.dumps(i) for i in ids] == [
        json.dumps(json.loads(out)) for _, _, out in NUMBERS], r.out


@pytest.mark.parametrize("code", ["1000000000000000000000000000000", "-9223372036854775809"])
def test_a_failure_code_beyond_64_bits_is_named_by_its_digits(run, configured, sim, code):
    sim.script({"path": "/api/task/info/t1",
                "raw": '{"success":false,"code":%s,"msg":"m"}' % code})
    r = info(run)
    assert r.status == 1, r
    envelope = r.stderr.decode() if r.stderr else r.out
    assert '"code": %s,' % code in envelope, envelope
    assert '"code": "%s",' % code in envelope, envelope


def test_jq_over_merged_pages_passes_the_digits_through(run, configured, sim):
    # --all merges its pages into a tree, which --jq reads: the digits go with it.
    ids = [10 ** 30, -(10 ** 30), 123 * 10 ** 21, 2 ** 64]
    sim.script([{"path": "/api/task/list", "page": n + 1, "json": {"success": True, "data": {
        "list": [{"id": i} for i in ids[2 * n:2 * n + 2]], "total": 4, "pageNum": n + 1, "pageSize": 2}}}
        for n in range(3)])
    r = run("task", "list", "--all", "--limit", "2", "--jq", ".list[].id, (.list | map(.id) | max | tostring)",
            env=configured)
    assert (r.status, r.out, r.stderr) == (0, "".join("%d\n" % i for i in ids) + "%d\n" % max(ids), b""), r
