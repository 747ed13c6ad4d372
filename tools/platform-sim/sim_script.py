"""Recording of received requests and the queue of scripted answers."""

import base64
import json
import threading
import time
from urllib.parse import unquote

SCRIPT_KEYS = {
    "path", "method", "times", "status", "json", "raw", "raw_b64", "headers", "gzip",
    "bad_gzip", "delay", "drop", "redirect", "huge", "huge_items", "reset_mid_body", "note", "hold",
    "page",
}


class ScriptError(ValueError):
    pass


def validate(entry):
    """Reject typos early: a misspelt key would otherwise silently do nothing."""
    if not isinstance(entry, dict):
        raise ScriptError("each scripted answer must be an object")
    unknown = set(entry) - SCRIPT_KEYS
    if unknown:
        raise ScriptError("unknown keys in scripted answer: %s" % ", ".join(sorted(unknown)))
    if not isinstance(entry.get("path"), str) or not entry["path"]:
        raise ScriptError("scripted answer needs a path (or \"*\")")
    bodies = [k for k in ("json", "raw", "raw_b64", "huge", "huge_items") if k in entry]
    if len(bodies) > 1:
        raise ScriptError("only one of %s may be given" % "/".join(bodies))
    times = entry.get("times", 1)
    if not isinstance(times, int) or isinstance(times, bool) or times < 0:
        raise ScriptError("times must be a non-negative integer")
    if "status" in entry and not (isinstance(entry["status"], int) and 100 <= entry["status"] <= 999):
        raise ScriptError("status must be an integer from 100 to 999")
    red = entry.get("redirect")
    if red is not None and (not isinstance(red, dict) or "location" not in red):
        raise ScriptError("redirect needs a location")
    page = entry.get("page")
    if page is not None and (not isinstance(page, int) or isinstance(page, bool)):
        raise ScriptError("page must be an integer")
    if isinstance(entry.get("headers"), list) or ("headers" in entry and not isinstance(entry["headers"], dict)):
        raise ScriptError("headers must be an object")


def _page_of(body):
    try:
        doc = json.loads(body or b"null")
    except ValueError:
        return None
    return doc.get("pageNum") if isinstance(doc, dict) else None


class ScriptQueue:
    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def add(self, entries):
        for e in entries:
            validate(e)
        with self._lock:
            for e in entries:
                item = dict(e)
                item["_left"] = item.get("times", 1)
                self._entries.append(item)

    def clear(self):
        with self._lock:
            self._entries.clear()

    def pending(self):
        with self._lock:
            return [{k: v for k, v in e.items() if k != "_left"} | {"left": e["_left"]} for e in self._entries]

    def take(self, method, path, body=b""):
        """The first queued answer for this request, consumed per its times.
        An answer with a page is only for the request whose JSON body asks for
        that pageNum: pages fetched side by side arrive in any order."""
        decoded = unquote(path)
        asked = _page_of(body)
        with self._lock:
            for i, e in enumerate(self._entries):
                if e["path"] not in ("*", path, decoded):
                    continue
                if e.get("method") and e["method"].upper() != method.upper():
                    continue
                if "page" in e and e["page"] != asked:
                    continue
                if e["_left"] > 0:
                    e["_left"] -= 1
                    if e["_left"] == 0:
                        del self._entries[i]
                return e
        return None


class Recorder:
    def __init__(self):
        self._lock = threading.Lock()
        self._items = []
        self._in_flight = 0
        self.max_in_flight = 0

    def begin(self):
        """One more API request is being answered; returns how many are."""
        with self._lock:
            self._in_flight += 1
            self.max_in_flight = max(self.max_in_flight, self._in_flight)
            return self._in_flight

    def end(self):
        with self._lock:
            self._in_flight -= 1

    def add(self, method, path, headers, body, peer):
        with self._lock:
            seq = len(self._items) + 1
            self._items.append({
                "seq": seq,
                "time": time.time(),
                "method": method,
                "path": path,
                "headers": [[n, v] for n, v in headers],
                "body_b64": base64.b64encode(body).decode("ascii"),
                "body": body.decode("utf-8", errors="replace"),
                "peer": list(peer[:2]) if peer else None,
                "scripted": False,
            })
            return self._items[-1]

    def clear(self):
        with self._lock:
            self._items.clear()
            self.max_in_flight = self._in_flight

    def snapshot(self):
        with self._lock:
            return [dict(x) for x in self._items]

    def count(self):
        with self._lock:
            return len(self._items)
