"""What agents see of the tools is a reviewed diff: tools/list, every toolset
and the config writers, one compact line per tool sorted by name, against the
committed file tests/e2e/golden/tools-list.jsonl."""
import json
import os

from mcp_client import McpProcess

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "tools-list.jsonl")
REGENERATE = ("QUOLL_UPDATE_GOLDEN=1 QUOLL_BIN=build/dev/quoll /usr/bin/python3 -m pytest "
              "tests/e2e/test_mcp_golden.py")


def listed_tools(quoll_bin, env, cwd):
    s = McpProcess(quoll_bin, env, cwd, "mcp", "--toolsets", "all", "--allow-config-writes")
    try:
        s.initialize()
        tools, cursor = [], None
        while True:
            page = s.request("tools/list", {"cursor": cursor} if cursor else None)["result"]
            tools += page["tools"]
            cursor = page.get("nextCursor")
            if not cursor:
                return tools
    finally:
        s.close()


def test_the_tool_list_matches_its_golden_file(quoll_bin, home):
    tools = sorted(listed_tools(quoll_bin, home.env, home.path), key=lambda t: t["name"])
    text = "".join(json.dumps(t, separators=(",", ":"), ensure_ascii=False, sort_keys=True) + "\n"
                   for t in tools)
    if os.environ.get("QUOLL_UPDATE_GOLDEN") == "1":
        with open(GOLDEN, "w", encoding="utf-8") as f:
            f.write(text)
    with open(GOLDEN, encoding="utf-8") as f:
        golden = f.read()
    if text != golden:
        old = {json.loads(l)["name"]: l for l in golden.splitlines() if l}
        new = {json.loads(l)["name"]: l for l in text.splitlines()}
        changed = sorted(n for n in old.keys() | new.keys() if old.get(n) != new.get(n))
        raise AssertionError("tools/list changed for %s; if the change is meant, regenerate the golden "
                             "file with:\n  %s\nand review its diff" % (", ".join(changed), REGENERATE))
