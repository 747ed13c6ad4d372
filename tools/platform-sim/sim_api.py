"""Endpoint handlers of the simulated platform API (user, projects, task life
cycle) and the route table.

Each handler takes (platform, call) and returns the `data` of a success
answer, or raises ApiError for a business failure.
"""

import copy

import sim_data as D
from sim_records import (  # noqa: F401 (FILES is the simulator's to fill)
    FILES,
    data_download,
    data_info,
    data_keys,
    goods_list,
    hp_edit,
    hp_info,
    hp_up,
    image_versions,
    images_official,
    images_personal,
    model_info,
    note_get,
    note_update,
    run_env,
    storage_list,
    tag_get,
    tag_update,
    user_tags,
)
from sim_state import (
    LINES_PER_FETCH,
    ApiError,
    not_found,
    now_text,
    page_of,
    paging,
    param_invalid,
    param_required,
    pick,
    pick_id,
    project_id_of,
    task_id_of,
)


# ----- user ----------------------------------------------------------------


def user_me(p, call):
    with p.lock:
        idx = p.key_index.setdefault(call.api_key, len(p.key_index) + 1)
    return D.user_for_key(call.api_key, idx)


# ----- projects ------------------------------------------------------------


def project_list(p, call):
    body = call.obj()
    num, size = paging(body, 10)
    kw = pick(body, "keyword", "projectName", "project_name")
    with p.lock:
        items = [p.project_view(x) for x in p.projects.values()]
    if isinstance(kw, str) and kw.strip():
        items = [x for x in items if kw.strip().lower() in x["projectName"].lower()]
    items.sort(key=lambda x: (x["createTime"], x["projectId"]), reverse=True)
    return page_of(items, num, size)


def project_create(p, call):
    if call.body is None:
        raise param_required("projectName")
    body = call.obj()
    name = pick(body, "projectName", "project_name")
    if not isinstance(name, str) or not name.strip():
        raise param_required("projectName")
    if len(name) > 64:
        raise param_invalid("projectName", "must be at most 64 characters")
    with p.lock:
        if any(x["projectName"] == name for x in p.projects.values()):
            raise ApiError(1000409, "项目名称已存在", "Project already exists")
        desc = pick(body, "projectDescription", "project_description", "description") or ""
        pid = p._add_project(name, desc, now_text())
        return p.project_view(p.projects[pid])


def project_edit(p, call):
    body = call.obj()
    pid = project_id_of(call)
    with p.lock:
        proj = p.project(pid)
        name = pick(body, "projectName", "project_name")
        if name is not None:
            if not isinstance(name, str) or not name.strip():
                raise param_invalid("projectName", "must be a non-empty string")
            if any(x["projectName"] == name and x["projectId"] != pid for x in p.projects.values()):
                raise ApiError(1000409, "项目名称已存在", "Project already exists")
            proj["projectName"] = name
        desc = pick(body, "projectDescription", "project_description", "description")
        if isinstance(desc, str):
            proj["projectDescription"] = desc
        proj["updateTime"] = now_text()
        return p.project_view(proj)


def project_del(p, call):
    pid = project_id_of(call)
    with p.lock:
        p.project(pid)
        running = [t for t in p.tasks.values() if t["projectId"] == pid and t["taskStatus"] in (2, 3, 4)]
        if running:
            raise ApiError(1000409, "项目下有运行中的任务", "Project has tasks already running, stop them first")
        gone = [tid for tid, t in p.tasks.items() if t["projectId"] == pid]
        for tid in gone:
            del p.tasks[tid]
        del p.projects[pid]
    return {"projectId": pid, "deletedTasks": len(gone)}


def project_info(p, call):
    if not call.id.strip():
        raise param_required("projectId")
    with p.lock:
        return p.project_view(p.project(call.id))


# ----- tasks ---------------------------------------------------------------


def _check_script(code):
    script = code.get("startScript")
    if script is not None and (not isinstance(script, str) or not script.startswith("qz-run")):
        raise param_invalid("startScript", "must start with qz-run")


def task_create(p, call):
    if call.body is None:
        raise param_required("taskBaseInfo")
    body = call.obj()
    base = body.get("taskBaseInfo") if isinstance(body.get("taskBaseInfo"), dict) else body
    code = body.get("taskCodeInfo") if isinstance(body.get("taskCodeInfo"), dict) else {}
    name = pick(base, "taskName", "task_name")
    if not isinstance(name, str) or not name.strip():
        raise param_required("taskName")
    pid = pick_id(base, "projectId", "projectId", "project_id")
    _check_script(code)
    with p.lock:
        p.project(pid)
        fields = dict(base)
        fields["taskName"] = name
        fields["projectId"] = pid
        t = p._new_task(fields, code, now_text())
        reminder = body.get("runtimeReminderConfig")
        if isinstance(reminder, dict):
            t["runtimeReminderConfig"] = copy.deepcopy(reminder)
        return {"taskId": t["taskId"], "taskName": t["taskName"], "taskStatus": t["taskStatus"]}


def task_edit(p, call):
    body = call.obj()
    base = body.get("taskBaseInfo") if isinstance(body.get("taskBaseInfo"), dict) else {}
    code = body.get("taskCodeInfo") if isinstance(body.get("taskCodeInfo"), dict) else {}
    tid = pick(body, "taskId", "task_id")
    if tid is None:
        tid = pick(base, "taskId", "task_id")
    tid = pick_id({"taskId": tid}, "taskId", "taskId")
    _check_script(code)
    with p.lock:
        t = p.task(tid, observe=False)
        if t["taskStatus"] in (2, 3, 4):
            raise ApiError(1000409, "任务运行中，无法编辑", "Task is already running, stop it before editing")
        for k in ("taskName", "taskDescription", "personalDataPath", "taskType", "trainType"):
            v = pick(base, k) if k in base else pick(body, k)
            if isinstance(v, str):
                if k == "taskName" and not v.strip():
                    raise param_required("taskName")
                t[k] = v
        if "goodsId" in base:
            g = p._goods(str(base["goodsId"]))
            t.update(goodsId=g["goodsId"], goodsName=g["goodsName"], gpuModel=g["gpuModel"], price=g["price"])
        if "imageId" in base:
            img = p._image(str(base["imageId"]))
            t.update(imageId=img["imageId"], imageName=img["imageName"])
        if isinstance(base.get("imageVersion"), str):
            t["imageVersion"] = base["imageVersion"]
        for k, v in code.items():
            if k in t["taskCodeInfo"]:
                t["taskCodeInfo"][k] = v
        t["updateTime"] = now_text()
        return p.task_view(t)


def task_copy(p, call):
    body = call.obj()
    tid = pick_id(body, "taskId", "taskId", "task_id", "sourceTaskId")
    with p.lock:
        src = p.task(tid, observe=False)
        name = pick(body, "taskName", "task_name", "newTaskName")
        if not isinstance(name, str) or not name.strip():
            name = src["taskName"] + "-copy"
        base = {k: src[k] for k in ("projectId", "taskDescription", "taskType", "trainType", "goodsId", "imageId", "imageVersion", "personalDataPath")}
        base["taskName"] = name
        t = p._new_task(base, dict(src["taskCodeInfo"]), now_text())
        t["hp"] = src["hp"]
        t["runtimeReminderConfig"] = copy.deepcopy(src["runtimeReminderConfig"])
        return {"taskId": t["taskId"], "taskName": t["taskName"], "sourceTaskId": tid, "taskStatus": 1}


def _status_filter(value):
    if value is None or value == "":
        return None
    parts = value if isinstance(value, list) else str(value).split(",")
    out = set()
    for part in parts:
        part = str(part).strip()
        if not part:
            continue
        if not part.isdigit():
            raise param_invalid("taskStatus")
        out.add(int(part))
    return out or None


def task_list(p, call):
    body = call.obj()
    num, size = paging(body, 10)
    statuses = _status_filter(pick(body, "taskStatus", "task_status"))
    tag = pick(body, "taskTag", "task_tag")
    name = pick(body, "taskName", "task_name")
    pid = pick(body, "projectId", "project_id")
    with p.lock:
        tasks = list(p.tasks.values())
        for t in tasks:
            p.observe(t)
        if statuses is not None:
            tasks = [t for t in tasks if t["taskStatus"] in statuses]
        if isinstance(tag, str) and tag.strip():
            needle = tag.strip().lower()
            tasks = [t for t in tasks if any(needle in x.lower() for x in t["taskTag"])]
        if isinstance(name, str) and name.strip():
            tasks = [t for t in tasks if name.strip().lower() in t["taskName"].lower()]
        if isinstance(pid, str) and pid.strip():
            tasks = [t for t in tasks if t["projectId"] == pid.strip()]
        tasks.sort(key=lambda t: t["taskId"], reverse=True)
        # Views of the page's tasks only: a listing of many tasks stays cheap.
        page = page_of(tasks, num, size)
        page["list"] = [p.task_view(t, full=False) for t in page["list"]]
        return page


def task_info(p, call):
    if not call.id.strip():
        raise param_required("taskId")
    with p.lock:
        return p.task_view(p.task(call.id))


def task_run(p, call):
    tid = task_id_of(call)
    with p.lock:
        t = p.task(tid, observe=False)
        if t["taskStatus"] in (2, 3, 4):
            raise ApiError(1000409, "任务已在运行中", "Task is already running")
        if t["log"]:
            t["log"] += "\n"
        t.update(taskStatus=2, ticks=0, step=0, startTime="", endTime="", updateTime=now_text())
        t["log"] += "[qz-run] task %s queued, waiting for resources\n" % tid
        return {"taskId": tid, "taskStatus": 2}


def _stop(t):
    t["taskStatus"] = 7
    t["endTime"] = now_text()
    t["updateTime"] = t["endTime"]
    t["log"] += "[qz-run] received stop signal, exiting\n"


def _stop_error(t):
    if t["taskStatus"] == 7:
        return ApiError(1000409, "任务已停止", "Task is already stopped")
    if t["taskStatus"] not in (2, 3, 4):
        return ApiError(1000409, "任务未在运行", "Task is not running")
    return None


def task_stop(p, call):
    tid = task_id_of(call)
    with p.lock:
        t = p.task(tid, observe=False)
        err = _stop_error(t)
        if err:
            raise err
        _stop(t)
        return {"taskId": tid, "taskStatus": 7}


def _del_error(t):
    if t["taskStatus"] in (2, 3, 4):
        return ApiError(1000409, "任务运行中，请先停止", "Task is already running, stop it before deleting")
    return None


def task_del(p, call):
    tid = task_id_of(call)
    with p.lock:
        t = p.task(tid, observe=False)
        err = _del_error(t)
        if err:
            raise err
        del p.tasks[tid]
        return {"taskId": tid, "deleted": True}


def _batch(p, call, verb):
    ids = pick(call.obj(), "task_ids", "taskIds")
    if not isinstance(ids, list) or not ids:
        raise param_required("task_ids")
    done, failed = [], []
    with p.lock:
        for raw in ids:
            tid = str(raw)
            t = p.tasks.get(tid)
            err = not_found("Task", "任务") if t is None else (_stop_error(t) if verb == "stop" else _del_error(t))
            if err:
                failed.append({"taskId": tid, "code": err.code, "msg": err.msg, "msgEn": err.msg_en})
                continue
            if verb == "stop":
                _stop(t)
            else:
                del p.tasks[tid]
            done.append(tid)
    key = "stopped" if verb == "stop" else "deleted"
    return {key: done, "failed": failed, "total": len(ids)}


def task_batch_stop(p, call):
    return _batch(p, call, "stop")


def task_batch_delete(p, call):
    return _batch(p, call, "delete")


def console_log(p, call):
    tid = task_id_of(call)
    with p.lock:
        t = p.task(tid)
        if t["taskStatus"] == 3:
            for _ in range(LINES_PER_FETCH):
                t["step"] += D.STEP_PER_LINE
                t["log"] += D.log_line(t["step"])
        return {"content": t["log"]}


# (method, path) -> handler; paths ending in "/" take the id segment after them.
ROUTES = {
    ("GET", "/api/user/me"): user_me,
    ("POST", "/api/project/list"): project_list,
    ("POST", "/api/project/create"): project_create,
    ("POST", "/api/project/edit"): project_edit,
    ("POST", "/api/project/del"): project_del,
    ("GET", "/api/project/info/"): project_info,
    ("POST", "/api/task/create"): task_create,
    ("POST", "/api/task/edit"): task_edit,
    ("POST", "/api/task/copy"): task_copy,
    ("POST", "/api/task/list"): task_list,
    ("GET", "/api/task/info/"): task_info,
    ("POST", "/api/task/run"): task_run,
    ("POST", "/api/task/stop"): task_stop,
    ("POST", "/api/task/del"): task_del,
    ("POST", "/api/task/batch/stop"): task_batch_stop,
    ("POST", "/api/task/batch/delete"): task_batch_delete,
    ("POST", "/api/task/console/log"): console_log,
    ("POST", "/api/task/model/info"): model_info,
    ("POST", "/api/task/hp/up"): hp_up,
    ("POST", "/api/task/hp/edit"): hp_edit,
    ("GET", "/api/task/hp/info/"): hp_info,
    ("GET", "/api/task/run/env/"): run_env,
    ("GET", "/api/task/data/keys/"): data_keys,
    ("POST", "/api/task/data/info"): data_info,
    ("GET", "/api/task/data/download/"): data_download,
    ("POST", "/api/task/updateTaskNote"): note_update,
    ("POST", "/api/task/getTaskNote"): note_get,
    ("POST", "/api/task/updateTag"): tag_update,
    ("POST", "/api/task/getTaskTag"): tag_get,
    ("POST", "/api/task/getUserTag"): user_tags,
    ("GET", "/api/task/goods/list-by-category"): goods_list,
    ("GET", "/api/images/official/list"): images_official,
    ("GET", "/api/images/personal/list"): images_personal,
    ("GET", "/api/task/getImageVersion"): image_versions,
    ("GET", "/qz/storage/list"): storage_list,
}

PREFIXES = sorted({path for (_, path) in ROUTES if path.endswith("/")}, key=len, reverse=True)


def resolve(method, raw_path):
    """(handler or None, raw id segment or None, whether the path is known)."""
    handler = ROUTES.get((method, raw_path))
    if handler is not None and not raw_path.endswith("/"):
        return handler, None, True
    for prefix in PREFIXES:
        if raw_path.startswith(prefix) and "/" not in raw_path[len(prefix):]:
            handler = ROUTES.get((method, prefix))
            return handler, raw_path[len(prefix):], True
    known = any(path == raw_path for (_, path) in ROUTES if not path.endswith("/"))
    return None, None, known
