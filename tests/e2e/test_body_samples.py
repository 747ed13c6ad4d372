"""The sample request bodies shipped with the documentation: each one, with its
placeholders filled in, is accepted by the platform through `--file`, and its
man page describes the members it holds."""
import json
import os
import re
import subprocess

import pytest

SAMPLES = {"create.json", "edit.json", "copy.json", "note.json", "tag.json", "params.json",
           "project.json", "project-edit.json"}
# The command whose man page documents each sample.
PAGES = {
    "quoll-task-create.1": "create.json",
    "quoll-task-edit.1": "edit.json",
    "quoll-task-copy.1": "copy.json",
    "quoll-task-note-update.1": "note.json",
    "quoll-task-tag-update.1": "tag.json",
    "quoll-task-params-submit.1": "params.json",
    "quoll-task-params-update.1": "params.json",
    "quoll-project-create.1": "project.json",
    "quoll-project-edit.1": "project-edit.json",
}


def bare_env():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}


@pytest.fixture(scope="module")
def samples(quoll_bin, tmp_path_factory):
    out = tmp_path_factory.mktemp("examples")
    p = subprocess.run([quoll_bin, "__examples", str(out)], env=bare_env(), capture_output=True)
    assert (p.returncode, p.stdout, p.stderr) == (0, b"", b"")
    return {name: (out / name).read_text(encoding="utf-8") for name in os.listdir(out)}


@pytest.fixture(scope="module")
def man_pages(quoll_bin, tmp_path_factory):
    out = tmp_path_factory.mktemp("man")
    p = subprocess.run([quoll_bin, "__man", str(out)], env=bare_env(), capture_output=True)
    assert p.returncode == 0, p.stderr
    return {name: (out / name).read_text(encoding="utf-8") for name in os.listdir(out)}


def plain(roff):
    return roff.replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\").replace(",\\:", ",")


def has_path(doc, path):
    for key in path.split("."):
        if not isinstance(doc, dict) or key not in doc:
            return False
        doc = doc[key]
    return True


def test_every_sample_is_documented_on_its_page(samples, man_pages):
    assert set(samples) == SAMPLES
    for page, name in PAGES.items():
        text = plain(man_pages[page])
        body = re.search(r'^\.SH "BODY"\n(.*?)(?=^\.SH )', text, re.M | re.S)
        assert body, page
        body = body.group(1)
        sample = json.loads(samples[name])
        # The sample is shown whole, and where it is installed.
        shown = re.search(r"^\.nf\n(.*?)^\.fi$", body, re.M | re.S).group(1)
        assert json.loads(shown) == sample, page
        assert "/usr/share/doc/quoll/examples/" + name in body, page
        # Every required member is in the sample; every member in the sample is described.
        members = re.findall(r"^\.TP\n\\fB([^\\]+)\\fR \(([^)]*)\)$", body, re.M)
        assert members, page
        for member, kind in members:
            if kind.endswith(", required"):
                assert has_path(sample, member), (page, member)
        described = {m for m, _ in members}
        for key, value in sample.items():
            assert key in described or key in ("taskId", "task_id"), (page, key)
            if isinstance(value, dict) and any(m.startswith(key + ".") for m in described):
                for sub in value:
                    assert key + "." + sub in described, (page, key, sub)
    # Commands that take no body document none.
    assert '.SH "BODY"' not in man_pages["quoll-task-list.1"]
    assert '.SH "BODY"' not in man_pages["quoll-task-info.1"]


def test_each_sample_is_accepted_by_the_platform(run, sim, configured, samples, tmp_path):
    def call(args, name, **ids):
        text = samples[name]
        for placeholder, value in ids.items():
            text = text.replace(placeholder, value)
        assert "xxx" not in text, (name, text)
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        r = run(*args, "--file", str(path), env=configured)
        assert r.status == 0, (args, r)
        return r.json()["data"], json.loads(text)

    def get(*args):
        r = run(*args, env=configured)
        assert r.status == 0, (args, r)
        return r.json()["data"]

    project, _ = call(["project", "create"], "project.json")
    pid = project["projectId"]
    edited, sent = call(["project", "edit"], "project-edit.json", PRO_xxx=pid)
    assert edited["projectName"] == sent["projectName"]

    catalogue = {"PRO_xxx": pid, "ESKxxx": "ESK00000001", "BJXxxx": "BJX00000001", "V0000xx": "V1"}
    task, _ = call(["task", "create"], "create.json", **catalogue)
    tid = task["taskId"]
    ids = dict(catalogue, task_xxx=tid)
    _, sent = call(["task", "edit"], "edit.json", **ids)
    info = get("task", "info", "--task-id", tid)
    assert info["taskName"] == sent["taskBaseInfo"]["taskName"]
    assert info["taskCodeInfo"]["startScript"] == sent["taskCodeInfo"]["startScript"]

    copied, sent = call(["task", "copy"], "copy.json", **ids)
    assert copied["taskName"] == sent["taskName"] and copied["taskId"] != tid

    _, sent = call(["task", "note", "update"], "note.json", **ids)
    assert get("task", "note", "get", "--task-id", tid)["taskNote"] == sent["taskNote"]
    _, sent = call(["task", "tag", "update"], "tag.json", **ids)
    assert get("task", "tag", "get", "--task-id", tid)["taskTag"] == sent["taskTag"]

    # submit adds the file to a task that has none, update replaces it.
    call(["task", "params", "submit"], "params.json", **ids)
    _, sent = call(["task", "params", "update"], "params.json", **ids)
    assert get("task", "hp", "get", "--task-id", tid)["hpFileContent"] == sent["hp_file_content"]
