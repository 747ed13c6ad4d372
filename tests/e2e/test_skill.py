"""`quoll skill`: SKILL.md made from the command tree, small enough for an
agent's context, written whole or not at all."""
import json
import os

import pytest


def test_skill_names_every_command_the_loop_and_the_exit_statuses(run, tmp_path):
    r = run("skill", "--dest", str(tmp_path))
    assert r.status == 0, r
    path = tmp_path / "SKILL.md"
    text = path.read_text()
    env = json.loads(r.stdout)
    assert env["success"] is True and env["error"] is None
    assert env["data"] == {"path": str(path), "bytes": len(text.encode())}
    assert env["meta"] == {"command": "quoll skill"}
    assert len(text.encode()) <= 8 * 1024
    assert text.startswith("---\nname: quoll\ndescription: ")
    catalogue = json.loads(run("commands", "--json").stdout)["data"]
    lines = text.splitlines()
    for c in catalogue["commands"]:
        if c["path"].startswith("quoll completion"):
            continue
        # One line per command, with its one-line help.
        assert "- `%s`: %s" % (c["path"], c["short"]) in lines, c["path"]
    for s in catalogue["exit_statuses"]:
        assert any(l.startswith("- %d: " % s["status"]) for l in lines), s
    loop = [l for l in lines if l[:1].isdigit() and ". `quoll task " in l]
    assert [l.split("`")[1].split()[2] for l in loop] == ["create", "run", "wait", "logs", "info"]
    # The loop's commands take the flags it shows.
    assert "`quoll task wait --task-id <task-id>`" in text


def test_skill_replaces_a_file_whole_and_leaves_nothing_behind(run, tmp_path):
    tmp_path = tmp_path / "dest"
    tmp_path.mkdir()
    path = tmp_path / "SKILL.md"
    path.write_text("old text that is longer than nothing " * 1000)
    r = run("skill", "--dest", str(tmp_path) + "/")
    assert r.status == 0, r
    assert path.read_text().startswith("---\nname: quoll")
    assert os.listdir(tmp_path) == ["SKILL.md"]


@pytest.mark.parametrize("make", ["missing", "dir-at-path"])
def test_skill_that_cannot_be_written_fails_and_keeps_what_was_there(run, tmp_path, make):
    tmp_path = tmp_path / "dest"
    tmp_path.mkdir()
    if make == "missing":
        dest = tmp_path / "no" / "such"
    else:
        dest = tmp_path
        (tmp_path / "SKILL.md").mkdir()  # not a file: left alone
    r = run("skill", "--dest", str(dest))
    assert r.status == 1, r
    assert r.stdout == b"" and b"SKILL.md" in r.stderr
    if make == "dir-at-path":
        assert (tmp_path / "SKILL.md").is_dir() and os.listdir(tmp_path) == ["SKILL.md"]


def test_the_build_generates_the_skill_the_binary_writes(run, tmp_path):
    built = os.path.join(os.environ["QUOLL_BUILD_DIR"], "docs", "skill", "SKILL.md")
    if not os.path.exists(built):
        pytest.skip("this build generates no docs")
    assert run("skill", "--dest", str(tmp_path)).status == 0
    with open(built, "rb") as f:
        assert f.read() == (tmp_path / "SKILL.md").read_bytes()
