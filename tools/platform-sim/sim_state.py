"""In-memory platform state: projects, tasks and their training output.

Tasks advance by observation, not by wall clock, so tests are deterministic:
after a run a task is pending; the PENDING_TICKS-th observation (info, list,
log fetch) makes it running; a task started through /task/run ends after
RUN_LENGTH further observations, finished unless its outcome says failed (6)
or stopped (7). Both counts are set per server (--pending-ticks,
--run-length) and per task (/__sim/task with pendingTicks, finishAfter,
outcome). Each log fetch of a running task appends a few lines to its log.
"""

import re
import threading
from datetime import datetime, timedelta

import sim_data as D

PENDING_TICKS = 2
# Stored on a task, never shown.
INTERNAL_FIELDS = ("hp", "log", "step", "ticks", "finishAfter", "outcome", "pendingTicks")
RUN_LENGTH = 12
LINES_PER_FETCH = 3
NOTE_LIMIT = 5000


class ApiError(Exception):
    """A business failure: HTTP 200 with success false."""

    def __init__(self, code, msg, msg_en, http_status=200):
        super().__init__(msg_en)
        self.code = code
        self.msg = msg
        self.msg_en = msg_en
        self.http_status = http_status

    def payload(self):
        return {"success": False, "code": self.code, "msg": self.msg, "msgEn": self.msg_en}


def param_required(name):
    return ApiError(1000400, "参数 %s 不能为空" % name, "Parameter %s is required" % name)


def param_invalid(name, why=""):
    en = "Parameter %s is invalid" % name + (": " + why if why else "")
    return ApiError(1000400, "参数 %s 不合法" % name, en)


def not_found(what, zh):
    return ApiError(1000404, "%s不存在" % zh, "%s not found" % what)


def now_text():
    return D.fmt_time(datetime.now())


def pick(body, *keys):
    """First present, non-null value among the given keys (camel and snake forms)."""
    if not isinstance(body, dict):
        return None
    for k in keys:
        if body.get(k) is not None:
            return body[k]
    return None


def pick_id(body, name, *keys):
    v = pick(body, *keys)
    if v is None or (isinstance(v, str) and v.strip() == ""):
        raise param_required(name)
    if isinstance(v, bool) or not isinstance(v, (str, int, float)):
        raise param_invalid(name, "must be a string")
    if isinstance(v, float) and v.is_integer():
        v = int(v)
    return str(v)


def to_int(value, name, default):
    if value is None or value == "":
        return default
    try:
        if isinstance(value, bool):
            raise ValueError
        if isinstance(value, float):
            if not value.is_integer():
                raise ValueError
            return int(value)
        return int(str(value).strip())
    except ValueError:
        raise param_invalid(name) from None


def paging(body, default_size):
    num = to_int(pick(body, "pageNum", "page_num"), "pageNum", 1)
    size = to_int(pick(body, "pageSize", "page_size"), "pageSize", default_size)
    if num <= 0:
        raise ApiError(1000400, "页码必须大于0", "Parameter pageNum must be greater than 0")
    if size <= 0:
        raise ApiError(1000400, "每页条数必须大于0", "Parameter pageSize must be greater than 0")
    return num, min(size, 500)


def page_of(items, num, size):
    start = (num - 1) * size
    return {"list": items[start : start + size], "total": len(items), "pageNum": num, "pageSize": size}


class Platform:
    def __init__(self, pending_ticks=PENDING_TICKS, run_length=RUN_LENGTH):
        self.lock = threading.RLock()
        self.pending_ticks = pending_ticks
        self.run_length = run_length
        self.reset()

    # ----- seeding -----------------------------------------------------

    def reset(self):
        with self.lock:
            self.projects = {}
            self.tasks = {}
            self.user_tags = []  # most recent first
            self.next_project = 1
            self.next_task = 1
            self.key_index = {}
            self._seed()

    def _seed(self):
        p1 = self._add_project("rl-locomotion", "人形与四足机器人行走 / locomotion experiments", "2026-01-08 10:00:00")
        p2 = self._add_project("manipulation-baselines", "机械臂抓取基线 / manipulation baselines", "2026-02-11 15:30:00")
        specs = [
            (p1, "ppo-humanoid-v5", 5, ["baseline", "ppo"], "iter-1: lr=3e-4, reward=850, converged at step 2000", 3000),
            (p1, "sac-ant-v4", 3, ["sac"], "", 1200),
            (p2, "td3-reacher", 1, [], "", 0),
            (p1, "ppo-hopper-lr1e-3", 7, ["ppo", "lr-sweep"], "stopped early: unstable", 800),
            (p2, "ppo-franka-lift", 6, ["ppo"], "", 150),
        ]
        for i, (pid, name, status, tags, note, step) in enumerate(specs):
            created = D.fmt_time(D.SEED_EPOCH.replace(hour=9 + i))
            t = self._new_task(
                {"projectId": pid, "taskName": name, "taskDescription": "demo task %s" % name},
                {"startScript": "qz-run rl/train.py --task=%s --headless --max_iterations=3000" % name},
                created,
            )
            t["taskTag"] = list(tags)
            t["taskNote"] = note
            if status != 1:
                t["hp"] = D.DEFAULT_HP
                t["startTime"] = created
                t["step"] = step
                t["log"] = D.launch_lines(t) + "".join(
                    D.log_line(s) for s in range(D.STEP_PER_LINE, step + 1, D.STEP_PER_LINE * 10)
                )
            t["taskStatus"] = status
            if status == 3:
                t["finishAfter"] = None  # the demo run keeps going until stopped
            elif status == 5:
                t["endTime"] = D.step_time(created, step)
                t["log"] += "[qz-run] training finished: %d iterations\n[qz-run] exit code 0\n" % step
            elif status == 6:
                t["endTime"] = D.step_time(created, step)
                t["log"] += "Traceback (most recent call last):\n  File \"rl/train.py\", line 88\nRuntimeError: CUDA out of memory\n[qz-run] exit code 1\n"
            elif status == 7:
                t["endTime"] = D.step_time(created, step)
                t["log"] += "[qz-run] received stop signal, exiting\n"
            for tag in tags:
                self._remember_tag(tag)

    def seed_tasks(self, total):
        """Adds plain created tasks until the platform holds `total`; returns the count."""
        with self.lock:
            while len(self.tasks) < total:
                n = self.next_task
                created = D.fmt_time(D.SEED_EPOCH.replace(hour=0, minute=0) + timedelta(minutes=n))
                self._new_task({"projectId": "PRO_0001", "taskName": "bulk-%04d" % n}, {}, created)
            return len(self.tasks)

    def _add_project(self, name, desc, created):
        pid = "PRO_%04d" % self.next_project
        self.next_project += 1
        self.projects[pid] = {
            "projectId": pid,
            "projectName": name,
            "projectDescription": desc,
            "createTime": created,
            "updateTime": created,
        }
        return pid

    def _new_task(self, base, code, created):
        tid = "task_%04d" % self.next_task
        self.next_task += 1
        goods = self._goods(base.get("goodsId") or "ESK00000001")
        image = self._image(base.get("imageId") or "BJX00000001")
        version = base.get("imageVersion") or image["versions"][-1]["imageVersion"]
        script = code.get("startScript") or "qz-run rl/train.py --headless"
        m = re.search(r"--max_iterations[= ](\d+)", script)
        task = {
            "taskId": tid,
            "taskName": base["taskName"],
            "taskDescription": base.get("taskDescription", ""),
            "projectId": base["projectId"],
            "taskType": str(base.get("taskType", "1")),
            "trainType": str(base.get("trainType", "1")),
            "taskStatus": 1,
            "goodsId": goods["goodsId"],
            "goodsName": goods["goodsName"],
            "gpuModel": goods["gpuModel"],
            "price": goods["price"],
            "imageId": image["imageId"],
            "imageName": image["imageName"],
            "imageVersion": version,
            "personalDataPath": base.get("personalDataPath", ""),
            "taskCodeInfo": {
                "codeType": str(code.get("codeType", "2")),
                "codeUrl": code.get("codeUrl", ""),
                "isOpen": str(code.get("isOpen", "1")),
                "startScript": script,
                "hparamsPath": code.get("hparamsPath", ""),
            },
            "runtimeReminderConfig": {"enableRuntimeReminder": False, "reminderDurations": []},
            "taskTag": [],
            "taskNote": "",
            "noteUpdateTime": "",
            "createTime": created,
            "updateTime": created,
            "startTime": "",
            "endTime": "",
            "maxIterations": int(m.group(1)) if m else 3000,
            # internal fields, never shown
            "hp": "",
            "log": "",
            "step": 0,
            "ticks": 0,
            "finishAfter": self.run_length,
            "outcome": 5,
        }
        self.tasks[tid] = task
        return task

    def _goods(self, gid):
        for g in D.GOODS:
            if g["goodsId"] == gid:
                return g
        raise not_found("Resource", "资源")

    def _image(self, iid):
        for img in D.OFFICIAL_IMAGES + D.PERSONAL_IMAGES:
            if img["imageId"] == iid:
                return img
        raise not_found("Image", "镜像")

    def _remember_tag(self, tag):
        if tag in self.user_tags:
            self.user_tags.remove(tag)
        self.user_tags.insert(0, tag)

    # ----- views -------------------------------------------------------

    def project_view(self, p):
        v = dict(p)
        v["taskCount"] = sum(1 for t in self.tasks.values() if t["projectId"] == p["projectId"])
        return v

    def task_view(self, t, full=True):
        keys = [
            "taskId", "taskName", "projectId", "taskStatus", "goodsName", "imageName",
            "imageVersion", "taskTag", "createTime", "startTime", "endTime",
        ]
        v = {k: t[k] for k in keys}
        v["projectName"] = self.projects.get(t["projectId"], {}).get("projectName", "")
        v["taskStatusName"] = D.STATUS_NAMES.get(t["taskStatus"], "unknown")
        if full:
            for k, val in t.items():
                if k not in INTERNAL_FIELDS:
                    v[k] = val
            v["currentStep"] = t["step"]
        return v

    # ----- lookups -----------------------------------------------------

    def project(self, pid):
        p = self.projects.get(pid)
        if p is None:
            raise not_found("Project", "项目")
        return p

    def task(self, tid, observe=True):
        t = self.tasks.get(tid)
        if t is None:
            raise not_found("Task", "任务")
        if observe:
            self.observe(t)
        return t

    def observe(self, t):
        """One look at a task moves a pending or running task along."""
        if t["taskStatus"] not in (2, 3):
            return
        t["ticks"] += 1
        pending = t.get("pendingTicks", self.pending_ticks)
        if t["taskStatus"] == 2 and t["ticks"] >= pending:
            t["taskStatus"] = 3
            t["startTime"] = now_text()
            t["log"] += D.launch_lines(t)
        elif t["taskStatus"] == 3 and t["finishAfter"] is not None and t["ticks"] >= pending + t["finishAfter"]:
            self._end(t, t.get("outcome", 5))
        t["updateTime"] = now_text()

    def _end(self, t, outcome):
        if outcome == 6:
            t["taskStatus"] = 6
            t["log"] += "Traceback (most recent call last):\n  File \"rl/train.py\", line 88\nRuntimeError: CUDA out of memory\n[qz-run] exit code 1\n"
        elif outcome == 7:
            t["taskStatus"] = 7
            t["log"] += "[qz-run] received stop signal, exiting\n"
        else:
            t["taskStatus"] = 5
            t["step"] = max(t["step"], t["maxIterations"])
            t["log"] += D.log_line(t["step"])
            t["log"] += "[qz-run] training finished: %d iterations\n[qz-run] exit code 0\n" % t["step"]
        t["endTime"] = now_text()

    def start_of_series(self, t):
        return t["startTime"] or t["createTime"]


class Call:
    """What a handler sees of one request."""

    def __init__(self, body, query, ident, api_key):
        self.body = body
        self.query = query
        self.id = ident
        self.api_key = api_key

    def obj(self):
        """The body as an object; a missing or null body reads as {}."""
        if self.body is None:
            return {}
        if not isinstance(self.body, dict):
            raise ApiError(1000400, "请求体必须是JSON对象", "Request body must be a JSON object")
        return self.body


def task_id_of(call):
    return pick_id(call.obj(), "taskId", "taskId", "task_id")


def project_id_of(call):
    return pick_id(call.obj(), "projectId", "projectId", "project_id")
