"""Large response bodies generated while they are sent, for size and speed tests."""

import json

CHUNK = 1 << 20


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class HugeText:
    """About 1 MiB of log lines as JSON string content, repeated to any length.

    Every line has the same decoded length, so the encoded size of a string
    that decodes to exactly N bytes is known before sending.
    """

    def __init__(self):
        lines, size, step = [], 0, 0
        while size < CHUNK:
            step += 10
            size += 40
            lines.append(("step %07d: reward=%8.2f loss=%8.5f" % (step, (step % 90000) / 100.0, 10.0 / step)).encode())
        self.lines = lines
        self.line_dec = len(lines[0]) + 1  # text + line feed
        self.block = b"".join(x + b"\\n" for x in lines)
        self.block_dec = self.line_dec * len(lines)

    def encoded_size(self, n):
        full, rem = divmod(n, self.block_dec)
        return full * len(self.block) + (rem // self.line_dec) * (self.line_dec + 1) + rem % self.line_dec

    def parts(self, n):
        full, rem = divmod(n, self.block_dec)
        for _ in range(full):
            yield self.block
        k, tail = divmod(rem, self.line_dec)
        yield self.block[: k * (self.line_dec + 1)] + self.lines[k][:tail]


def huge_items(count):
    """`data` holding `count` task rows, produced in batches."""
    yield b'{"success":true,"data":{"total":%d,"list":[' % count
    batch = []
    for i in range(count):
        item = {
            "taskId": "task_%07d" % (i + 1),
            "taskName": "sweep-%d" % i,
            "taskStatus": 5 if i % 3 else 3,
            "reward": round((i * 7919 % 100000) / 97.0, 3),
            "taskTag": ["sweep", "lr-%d" % (i % 5)],
            "createTime": "2026-03-19 10:%02d:%02d" % (i // 60 % 60, i % 60),
        }
        batch.append(dumps(item))
        if len(batch) == 2000:
            yield (b"," if i >= 2000 else b"") + b",".join(batch)
            batch = []
    if batch:
        yield (b"," if count > len(batch) else b"") + b",".join(batch)
    yield b"]}}"
