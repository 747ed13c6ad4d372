"""Handlers for a task's training records, notes and tags, and the catalogues.

Same conventions as sim_api: (platform, call) -> data, or raise ApiError.
"""

import json

import sim_data as D
from sim_state import (
    NOTE_LIMIT,
    ApiError,
    not_found,
    page_of,
    paging,
    param_invalid,
    param_required,
    pick,
    pick_id,
    task_id_of,
    to_int,
    now_text,
)


# ----- training records ----------------------------------------------------


def model_info(p, call):
    body = call.obj()
    tid = task_id_of(call)
    num, size = paging(body, 10)
    flt = pick(body, "checkpoint")
    with p.lock:
        t = p.task(tid)
        base = D.parse_time(p.start_of_series(t))
        items = []
        for step in range(500, t["step"] + 1, 500):
            name = "model_%d.pt" % step
            items.append({
                "checkpoint": str(step),
                "fileName": name,
                "filePath": "personal/%s/checkpoints/%s" % (tid, name),
                "fileSize": 18874368,
                "createTime": D.step_time(D.fmt_time(base), step),
            })
    if flt is not None and str(flt).strip():
        f = str(flt).strip()
        items = [x for x in items if x["checkpoint"] == f or f in x["fileName"]]
    items.reverse()
    return page_of(items, num, size)


def _hp_content(body):
    content = pick(body, "hp_file_content", "hpFileContent", "content")
    if isinstance(content, str):
        return content
    rest = {k: v for k, v in body.items() if k not in ("task_id", "taskId")}
    if not rest:
        raise param_required("hp_file_content")
    return json.dumps(rest, ensure_ascii=False, indent=2) + "\n"


def hp_up(p, call):
    body = call.obj()
    tid = task_id_of(call)
    content = _hp_content(body)
    with p.lock:
        t = p.task(tid, observe=False)
        if t["hp"]:
            raise ApiError(1000409, "超参数已存在，请使用编辑", "Hyperparameters already exist, use edit instead")
        t["hp"] = content
        return {"taskId": tid, "hpFileName": "hparams.yaml", "size": len(content.encode())}


def hp_edit(p, call):
    body = call.obj()
    tid = task_id_of(call)
    content = _hp_content(body)
    with p.lock:
        t = p.task(tid, observe=False)
        if not t["hp"]:
            raise not_found("Hyperparameters", "超参数")
        t["hp"] = content
        return {"taskId": tid, "hpFileName": "hparams.yaml", "size": len(content.encode())}


def hp_info(p, call):
    if not call.id.strip():
        raise param_required("taskId")
    with p.lock:
        t = p.task(call.id, observe=False)
        return {"taskId": t["taskId"], "hpFileName": "hparams.yaml" if t["hp"] else "", "hpFileContent": t["hp"]}


def run_env(p, call):
    if not call.id.strip():
        raise param_required("taskId")
    with p.lock:
        t = p.task(call.id, observe=False)
        g = p._goods(t["goodsId"])
        return {
            "taskId": t["taskId"],
            "imageId": t["imageId"],
            "imageName": t["imageName"],
            "imageVersion": t["imageVersion"],
            "gpuModel": g["gpuModel"],
            "gpuCount": g["gpuCount"],
            "cpuCores": g["cpuCores"],
            "memoryGb": g["memoryGb"],
            "os": "Ubuntu 22.04",
            "python": "3.10.13",
            "cuda": "12.1",
            "driver": "535.129.03",
            "packages": ["torch==2.3.1", "numpy==1.26.4", "gymnasium==0.29.1", "tensorboard==2.16.2"],
            "envVars": {"OMP_NUM_THREADS": "8", "PYTHONUNBUFFERED": "1"},
        }


def data_keys(p, call):
    if not call.id.strip():
        raise param_required("taskId")
    with p.lock:
        t = p.task(call.id, observe=False)
        return list(D.CHART_KEYS) if t["step"] > 0 else []


def data_info(p, call):
    body = call.obj()
    tid = pick_id(body, "task_id", "task_id", "taskId")
    key = pick(body, "data_key", "dataKey")
    if not isinstance(key, str) or not key.strip():
        raise param_required("data_key")
    mode = pick(body, "sampling_mode", "samplingMode") or "precise"
    if mode not in ("precise", "accelerate"):
        raise ApiError(1000400, "采样模式不合法", "Parameter sampling_mode must be precise or accelerate")
    end = pick(body, "end_time", "endTime")
    end_dt = None
    if end is not None and str(end).strip():
        try:
            end_dt = D.parse_time(str(end).strip())
        except ValueError:
            raise param_invalid("end_time", "expected YYYY-MM-DD HH:mm:ss") from None
    limit = to_int(pick(body, "max_data_points", "maxDataPoints"), "max_data_points", 0)
    with p.lock:
        t = p.task(tid, observe=False)
        if key not in D.CHART_KEYS or t["step"] <= 0:
            raise not_found("Data key", "数据项")
        start = p.start_of_series(t)
        last = t["step"]
    points = []
    for step in range(0, last + 1, D.CHART_STEP):
        when = D.step_time(start, step)
        if end_dt is not None and D.parse_time(when) > end_dt:
            break
        points.append({"time": when, "step": step, "value": D.chart_value(key, step)})
    total = len(points)
    if mode == "accelerate":
        points = points[::4] + ([points[-1]] if points and (total - 1) % 4 else [])
    if limit > 0:
        points = D.sample_evenly(points, limit)
    return {"taskId": tid, "dataKey": key, "samplingMode": mode, "total": total, "points": points}


# Download links to files the simulator serves itself, by task id (POST /__sim/files).
FILES = {}


def data_download(p, call):
    if not call.id.strip():
        raise param_required("taskId")
    with p.lock:
        t = p.task(call.id, observe=False)
        if t["step"] <= 0:
            raise not_found("Chart data", "图表数据")
    if t["taskId"] in FILES:
        return dict(FILES[t["taskId"]], taskId=t["taskId"], expireSeconds=3600)
    name = "%s-chart-data.zip" % t["taskId"]
    return {
        "taskId": t["taskId"],
        "fileName": name,
        "downloadUrl": "https://storage.velmora.example/exports/%s?expires=3600&sign=5f2c9a17" % name,
        "expireSeconds": 3600,
    }


# ----- notes and tags ------------------------------------------------------


def note_update(p, call):
    body = call.obj()
    tid = task_id_of(call)
    note = pick(body, "taskNote", "task_note")
    if note is not None and not isinstance(note, str):
        raise param_invalid("taskNote", "must be a string")
    if note is not None and len(note) > NOTE_LIMIT:
        raise ApiError(1000400, "备注过长", "Parameter taskNote must be at most %d characters" % NOTE_LIMIT)
    with p.lock:
        t = p.task(tid, observe=False)
        if note is not None:
            t["taskNote"] = note
            t["noteUpdateTime"] = now_text()
        return {"taskId": tid, "taskNote": t["taskNote"]}


def note_get(p, call):
    tid = task_id_of(call)
    with p.lock:
        t = p.task(tid, observe=False)
        return {"taskId": tid, "taskNote": t["taskNote"], "updateTime": t["noteUpdateTime"]}


def tag_update(p, call):
    body = call.obj()
    tid = task_id_of(call)
    tags = pick(body, "taskTag", "task_tag")
    if tags is not None and (not isinstance(tags, list) or not all(isinstance(x, str) for x in tags)):
        raise param_invalid("taskTag", "must be a list of strings")
    with p.lock:
        t = p.task(tid, observe=False)
        if tags is not None:
            t["taskTag"] = list(tags)
            for tag in tags:
                if tag.strip():
                    p._remember_tag(tag)
        return {"taskId": tid, "taskTag": t["taskTag"]}


def tag_get(p, call):
    tid = task_id_of(call)
    with p.lock:
        t = p.task(tid, observe=False)
        return {"taskId": tid, "taskTag": t["taskTag"]}


def user_tags(p, call):
    try:
        limit = int(call.query.get("limit", "200"))
    except ValueError:
        limit = 200
    if limit <= 0:
        limit = 200
    with p.lock:
        return p.user_tags[:limit]


# ----- catalogues ----------------------------------------------------------


def goods_list(p, call):
    q = call.query
    cat = q.get("goodsBackCategory", "")
    if cat not in ("3", "4"):
        raise param_invalid("goodsBackCategory", "must be 3 or 4")
    num, size = paging({"pageNum": q.get("pageNum"), "pageSize": q.get("pageSize")}, 10)
    items = [g for g in D.GOODS if g["goodsBackCategory"] == int(cat)]
    return page_of(items, num, size)


def _image_summary(img):
    v = {k: img[k] for k in ("imageId", "imageName", "imageType", "description")}
    v["versions"] = [dict(x) for x in img["versions"]]
    return v


def images_official(p, call):
    return [_image_summary(i) for i in D.OFFICIAL_IMAGES]


def images_personal(p, call):
    q = call.query
    status = q.get("versionStatus", "")
    num, size = paging({"pageNum": q.get("pageNum"), "pageSize": q.get("pageSize")}, 50)
    items = []
    for img in D.PERSONAL_IMAGES:
        for ver in img["versions"]:
            if status.strip() and str(ver["versionStatus"]) != status.strip():
                continue
            row = {k: img[k] for k in ("imageId", "imageName", "description")}
            row.update(ver)
            items.append(row)
    return page_of(items, num, size)


def image_versions(p, call):
    iid = call.query.get("imageId", "").strip()
    if not iid:
        raise param_required("imageId")
    return [dict(v) for v in p._image(iid)["versions"]]


def storage_list(p, call):
    path = call.query.get("folderPath", "").strip().lstrip("/")
    if path and not path.endswith("/"):
        path += "/"
    entries = D.STORAGE.get(path)
    if entries is None:
        raise not_found("Folder", "目录")
    items = []
    for e in entries:
        row = dict(e)
        row["path"] = path + e["name"] + ("/" if e["type"] == "folder" else "")
        items.append(row)
    return {"folderPath": path, "list": items, "total": len(items)}
