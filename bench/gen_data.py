#!/usr/bin/python3
"""Writes the large JSON responses used by bench/json.sh into bench/data/.

log.json      {"success":true,"data":{"content": one ~50 MB console log}}
records.json  {"success":true,"data":{"list":[~175k task records],...}}

Both are compact and escape <, > and & as \\u003c/\\u003e/\\u0026, like the
platform's own responses. Output is deterministic (fixed seed).
Usage: bench/gen_data.py [--log-mb 50] [--records 175000] [--out bench/data]
"""
import argparse
import json
import os
import random


def html_escape(text):
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def dump(obj):
    # Raw UTF-8 for non-ASCII, no spaces: the shape a server sends.
    return html_escape(json.dumps(obj, ensure_ascii=False, separators=(",", ":")))


def log_content(rng, target_bytes):
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    notes = [
        "checkpoint saved to /mnt/ckpt/step_{step}.pt",
        'env reset: {{"seed": {seed}, "render": false}}',
        "<eval> mean_reward={reward:.3f} & std={std:.3f}",
        "训练进度 {pct:.1f}% — 预计剩余 {eta} 分钟",
        "grad_norm={g:.5f}\tclip=1.0\tlr={lr:.2e}",
        "worker-{w} ✓ rollout done (épisode {ep})",
        'warning: "nan" detected in loss at step {step}, skipping batch',
        "Traceback (most recent call last):\n  File \"train.py\", line {line}, in <module>\n    main()",
    ]
    parts = []
    size = 0
    step = 0
    while size < target_bytes:
        step += 1
        note = rng.choice(notes).format(
            step=step, seed=rng.randint(0, 1 << 31), reward=rng.uniform(-50, 500),
            std=rng.uniform(0, 40), pct=100.0 * step / 400000, eta=rng.randint(1, 600),
            g=rng.uniform(0, 10), lr=rng.uniform(1e-6, 1e-3), w=rng.randint(0, 63),
            ep=rng.randint(0, 10 ** 6), line=rng.randint(1, 900))
        line = "2025-03-%02d %02d:%02d:%02d.%03d | %-5s | step=%d loss=%.6f | %s\n" % (
            1 + step // 100000, (step // 3600) % 24, (step // 60) % 60, step % 60, step % 1000,
            rng.choice(levels), step, rng.uniform(0, 3), note)
        parts.append(line)
        size += len(line.encode("utf-8"))
    return "".join(parts)


def record(rng, i):
    statuses = ["RUNNING", "SUCCEEDED", "FAILED", "STOPPED", "PENDING"]
    algos = ["ppo", "sac", "dqn", "a2c", "td3"]
    envs = ["CartPole-v1", "HalfCheetah-v4", "Humanoid-v4", "LunarLander-v2", "Atari/Pong"]
    r = {
        "taskId": "t-%06d-%08x" % (i, rng.getrandbits(32)),
        "name": "%s-%s-%d" % (rng.choice(algos), rng.choice(envs).lower(), i % 1000),
        "status": rng.choice(statuses),
        "projectId": rng.randint(1, 500),
        "createdAt": "2025-%02d-%02dT%02d:%02d:%02dZ" % (
            rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
            rng.randint(0, 59)),
        "metrics": {"reward": round(rng.uniform(-100, 1000), 3), "loss": rng.random() / 10,
                    "steps": rng.randint(0, 5 * 10 ** 6)},
        "tags": rng.sample(["rl", "baseline", "sweep", "gpu", "long"], rng.randint(0, 3)),
        "resource": {"gpu": rng.choice([0, 1, 2, 4, 8]), "cpu": rng.choice([2, 4, 8, 16]),
                     "memGB": rng.choice([8, 16, 32.5, 64])},
        "image": None if rng.random() < 0.3 else "pytorch:2.%d-cuda12" % rng.randint(0, 4),
        "progress": round(rng.random(), 4),
        "finishedAt": None,
    }
    # Servers do not sort their keys.
    keys = list(r)
    rng.shuffle(keys)
    return {k: r[k] for k in keys}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log-mb", type=float, default=50)
    ap.add_argument("--records", type=int, default=175000)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = random.Random(20251215)

    content = log_content(rng, int(args.log_mb * 1e6))
    with open(os.path.join(args.out, "log.json"), "w", encoding="utf-8") as f:
        f.write(dump({"success": True, "data": {"content": content}}))

    items = [record(rng, i) for i in range(args.records)]
    doc = {"success": True, "data": {"list": items, "total": len(items), "page": 1}}
    with open(os.path.join(args.out, "records.json"), "w", encoding="utf-8") as f:
        f.write(dump(doc))

    for name in ("log.json", "records.json"):
        path = os.path.join(args.out, name)
        print("%s: %.1f MB" % (path, os.path.getsize(path) / 1e6))


if __name__ == "__main__":
    main()
