"""Catalogues, demo records and generated training output for the simulator.

Everything here is deterministic so that tests and benchmarks see the same
numbers on every run.
"""

import math
from datetime import datetime, timedelta

TIME_FMT = "%Y-%m-%d %H:%M:%S"
SEED_EPOCH = datetime(2026, 3, 19, 9, 0, 0)

STATUS_NAMES = {
    1: "created",
    2: "pending",
    3: "running",
    4: "deploying",
    5: "finished",
    6: "failed",
    7: "stopped",
}

USERS = {
    "test-key": {
        "userId": "U_100001",
        "userName": "e2e-tester",
        "nickName": "端到端测试",
        "email": "e2e-tester@velmora.example",
        "phone": "138****0001",
        "balance": 1288.5,
        "currency": "CNY",
        "role": "member",
        "createTime": "2025-11-02 10:15:00",
    },
    "sk-SENTINEL-9f8e7d": {
        "userId": "U_100002",
        "userName": "sentinel",
        "nickName": "哨兵账号",
        "email": "sentinel@velmora.example",
        "phone": "138****0002",
        "balance": 0.0,
        "currency": "CNY",
        "role": "member",
        "createTime": "2025-12-01 08:00:00",
    },
}


def user_for_key(key, index):
    """The account behind a key; unknown keys get a generic account."""
    if key in USERS:
        return dict(USERS[key])
    return {
        "userId": "U_2%05d" % index,
        "userName": "user-%d" % index,
        "nickName": "用户%d" % index,
        "email": "user-%d@velmora.example" % index,
        "phone": "139****%04d" % index,
        "balance": 100.0,
        "currency": "CNY",
        "role": "member",
        "createTime": "2026-01-05 12:00:00",
    }


def _goods(gid, name, gpu, count, gpu_mem, cpu, mem, disk, price, stock, cat):
    return {
        "goodsId": gid,
        "goodsName": name,
        "gpuModel": gpu,
        "gpuCount": count,
        "gpuMemoryGb": gpu_mem,
        "cpuCores": cpu,
        "memoryGb": mem,
        "diskGb": disk,
        "price": price,
        "priceUnit": "hour",
        "currency": "CNY",
        "stock": stock,
        "goodsBackCategory": cat,
    }


GOODS = [
    _goods("ESK00000001", "A100-80G x1", "NVIDIA A100 80GB", 1, 80, 16, 128, 500, 9.8, 12, 3),
    _goods("ESK00000002", "A100-80G x2", "NVIDIA A100 80GB", 2, 160, 32, 256, 1000, 19.6, 6, 3),
    _goods("ESK00000003", "A100-80G x4", "NVIDIA A100 80GB", 4, 320, 64, 512, 2000, 39.2, 2, 3),
    _goods("ESK00000004", "H800-80G x1", "NVIDIA H800 80GB", 1, 80, 24, 192, 500, 15.5, 4, 3),
    _goods("ESK00000005", "L40S-48G x1", "NVIDIA L40S 48GB", 1, 48, 16, 96, 500, 6.2, 20, 3),
    _goods("ESK00000006", "RTX4090-24G x1", "NVIDIA GeForce RTX 4090", 1, 24, 12, 64, 300, 3.5, 40, 3),
    _goods("ESK00000007", "RTX4090-24G x8", "NVIDIA GeForce RTX 4090", 8, 192, 96, 512, 2000, 28.0, 1, 3),
    _goods("ESK00000101", "RTX4090-24G dev", "NVIDIA GeForce RTX 4090", 1, 24, 8, 32, 100, 2.8, 30, 4),
    _goods("ESK00000102", "T4-16G dev", "NVIDIA Tesla T4", 1, 16, 8, 32, 100, 1.2, 50, 4),
    _goods("ESK00000103", "CPU 8C32G dev", "", 0, 0, 8, 32, 100, 0.6, 99, 4),
]


def _version(vid, name, status, created, size):
    return {
        "imageVersion": vid,
        "versionName": name,
        "versionStatus": status,
        "versionStatusName": {0: "building", 1: "available", 2: "failed"}[status],
        "imageSize": size,
        "createTime": created,
    }


OFFICIAL_IMAGES = [
    {
        "imageId": "BJX00000001",
        "imageName": "rl-gym-base",
        "imageType": "official",
        "description": "强化学习基础镜像 / RL base image with gym environments",
        "versions": [
            _version("V0000001", "torch2.1-cuda11.8-py3.10", 1, "2025-06-01 10:00:00", "11.2 GB"),
            _version("V0000002", "torch2.3-cuda12.1-py3.10", 1, "2025-09-12 10:00:00", "12.0 GB"),
            _version("V0000003", "torch2.4-cuda12.4-py3.11", 1, "2026-01-20 10:00:00", "12.6 GB"),
        ],
    },
    {
        "imageId": "BJX00000002",
        "imageName": "robot-sim-lab",
        "imageType": "official",
        "description": "机器人仿真训练镜像 / robot simulation and training stack",
        "versions": [
            _version("V0000011", "simlab-1.2-py3.10", 1, "2025-08-03 09:30:00", "24.8 GB"),
            _version("V0000012", "simlab-2.0-py3.11", 1, "2026-02-14 09:30:00", "27.1 GB"),
        ],
    },
    {
        "imageId": "BJX00000003",
        "imageName": "physics-rl",
        "imageType": "official",
        "description": "物理引擎强化学习镜像 / physics engine with jax and torch",
        "versions": [
            _version("V0000021", "physics3.1-jax0.4-torch2.3", 1, "2025-10-10 15:00:00", "9.4 GB"),
        ],
    },
]

PERSONAL_IMAGES = [
    {
        "imageId": "BJX00010001",
        "imageName": "my-humanoid-env",
        "imageType": "personal",
        "description": "humanoid walking env with custom rewards",
        "versions": [
            _version("V0000001", "v1-base", 1, "2026-02-02 11:20:00", "13.1 GB"),
        ],
    },
    {
        "imageId": "BJX00010002",
        "imageName": "legged-terrain-custom",
        "imageType": "personal",
        "description": "rough terrain curriculum, patched simulator",
        "versions": [
            _version("V0000001", "v1", 1, "2026-02-20 16:05:00", "25.3 GB"),
            _version("V0000002", "v2-debug", 0, "2026-03-18 21:40:00", "25.9 GB"),
        ],
    },
    {
        "imageId": "BJX00010003",
        "imageName": "debug-env",
        "imageType": "personal",
        "description": "scratch image",
        "versions": [
            _version("V0000001", "broken-deps", 2, "2026-03-01 08:12:00", "0 B"),
        ],
    },
]


def _f(name, size, updated):
    return {"name": name, "type": "file", "size": size, "updateTime": updated}


def _d(name, updated):
    return {"name": name, "type": "folder", "size": 0, "updateTime": updated}


# Folder path (normalised: no leading "/", trailing "/" unless root) -> entries.
STORAGE = {
    "": [
        _d("personal", "2026-03-19 08:00:00"),
        _d("datasets", "2026-03-10 12:00:00"),
        _d("shared", "2026-01-01 00:00:00"),
    ],
    "personal/": [
        _d("checkpoints", "2026-03-19 08:00:00"),
        _d("code", "2026-03-18 22:10:00"),
        _f("hparams.yaml", 1874, "2026-03-18 22:12:41"),
        _f("README.md", 642, "2026-02-02 11:25:00"),
    ],
    "personal/checkpoints/": [
        _f("model_1000.pt", 18874368, "2026-03-19 07:10:02"),
        _f("model_2000.pt", 18874368, "2026-03-19 07:40:15"),
        _f("model_3000.pt", 18874368, "2026-03-19 08:00:00"),
    ],
    "personal/code/": [
        _f("train.py", 15321, "2026-03-18 22:10:00"),
        _f("env_cfg.py", 8090, "2026-03-18 22:09:30"),
        _f("rewards.py", 4420, "2026-03-18 22:09:30"),
    ],
    "datasets/": [
        _d("humanoid-mocap", "2026-03-10 12:00:00"),
        _f("terrain_heightmaps.npz", 73400320, "2026-03-09 18:30:00"),
    ],
    "datasets/humanoid-mocap/": [
        _f("walk_01.npz", 5242880, "2026-03-10 11:58:00"),
        _f("run_02.npz", 6291456, "2026-03-10 11:59:00"),
    ],
    "shared/": [],
}

CHART_KEYS = [
    "Train/mean_reward",
    "Train/mean_episode_length",
    "Loss/value_function",
    "Loss/surrogate",
    "Policy/mean_noise_std",
    "Perf/total_fps",
]

DEFAULT_HP = (
    "seed: 42\n"
    "algorithm:\n"
    "  class_name: PPO\n"
    "  learning_rate: 0.0003\n"
    "  gamma: 0.99\n"
    "  lam: 0.95\n"
    "  clip_param: 0.2\n"
    "  entropy_coef: 0.005\n"
    "  num_learning_epochs: 5\n"
    "  num_mini_batches: 4\n"
    "runner:\n"
    "  num_steps_per_env: 24\n"
    "  max_iterations: 3000\n"
    "  save_interval: 500\n"
)

STEP_PER_LINE = 10
CHART_STEP = 10
SECONDS_PER_STEP = 1.5


def chart_value(key, step):
    """A smooth, noisy-looking training curve per key."""
    s = float(step)
    if key == "Train/mean_reward":
        v = 900.0 * (1.0 - math.exp(-s / 700.0)) + 15.0 * math.sin(s / 37.0)
    elif key == "Train/mean_episode_length":
        v = 1000.0 * (1.0 - math.exp(-s / 500.0)) + 8.0 * math.cos(s / 29.0)
    elif key == "Loss/value_function":
        v = 0.5 * math.exp(-s / 900.0) + 0.02 + 0.01 * math.cos(s / 53.0)
    elif key == "Loss/surrogate":
        v = -0.01 * math.exp(-s / 1200.0) + 0.002 * math.sin(s / 17.0)
    elif key == "Policy/mean_noise_std":
        v = 1.0 * math.exp(-s / 2500.0) + 0.05
    else:
        v = 18000.0 + 600.0 * math.sin(s / 101.0)
    return round(v, 4)


def log_line(step):
    reward = chart_value("Train/mean_reward", step)
    loss = chart_value("Loss/value_function", step)
    fps = int(chart_value("Perf/total_fps", step))
    return "step %d: reward=%.2f loss=%.4f fps=%d\n" % (step, reward, loss, fps)


def launch_lines(task):
    return (
        "[qz-run] pulling image %s:%s\n"
        "[qz-run] allocating %s\n"
        "[qz-run] cloning code, branch main\n"
        "[qz-run] %s\n"
        % (
            task["imageId"],
            task["imageVersion"],
            task["goodsName"],
            task["taskCodeInfo"].get("startScript", "qz-run train.py"),
        )
    )


def fmt_time(dt):
    return dt.strftime(TIME_FMT)


def parse_time(text):
    return datetime.strptime(text, TIME_FMT)


def step_time(start_text, step):
    return fmt_time(parse_time(start_text) + timedelta(seconds=step * SECONDS_PER_STEP))


def sample_evenly(points, limit):
    """At most `limit` points spread over the series, first and last kept."""
    if limit <= 0 or len(points) <= limit:
        return points
    if limit == 1:
        return [points[-1]]
    last = len(points) - 1
    idx = sorted({round(i * last / (limit - 1)) for i in range(limit)})
    return [points[i] for i in idx]
