#!/usr/bin/python3
"""The Python package's hot paths, timed as callers use them, with results in
the JSON shape of the C++ benchmarks so that scripts/bench reads them beside
their baselines from the same run:

  events  log.events() over the 150-byte event log of eventlog_bench, every
          event taken by a Python loop (run it on one core)
  sweeps  log.sweeps() over the 60-second drive of points_bench, the points
          discarded, on 1, 2, 4 and 8 placing threads as BM_PointsDiscarded
  dask    ostrel.dask over 8 synthetic drives (sweeps reduced in the bag, then
          the summary) on a local cluster of 1 and of 4 worker processes

    /usr/bin/python3 bench/python_bench.py --out RESULTS_DIR [--quick] [--only events,sweeps,dask]

The logs come from OSTREL_BENCH_DATA (default: bench-data under the working
directory): the event log and the drive are the very files the C++
benchmarks wrote there, so those run first; the dask drives are synthesised
once into its dask/ directory with the ostrel tool and reused. Each group
writes RESULTS_DIR/python-GROUP.json.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GROUPS = ("events", "sweeps", "dask")
DASK_DRIVES = 8


def import_ostrel(build: Path):
    """The package of the bench build unless one is importable already; the
    dask workers are other processes, so they get the path too."""
    try:
        import ostrel  # noqa: F401
    except ImportError:
        package_dir = str(build / "python")
        sys.path.insert(0, package_dir)
        os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [package_dir, os.environ.get("PYTHONPATH")]))
    import ostrel
    import ostrel.dask  # noqa: F401

    return ostrel


def cores() -> int:
    return len(os.sched_getaffinity(0))


def result(name: str, repetition: int, repetitions: int, iterations: int, wall: float, cpu: float, **counters):
    """One repetition as Google Benchmark reports it, times per iteration in ms."""
    return {
        "name": name,
        "run_name": name,
        "run_type": "iteration",
        "repetitions": repetitions,
        "repetition_index": repetition,
        "threads": 1,
        "iterations": iterations,
        "real_time": wall / iterations * 1e3,
        "cpu_time": cpu / iterations * 1e3,
        "time_unit": "ms",
        **counters,
    }


def failed(name: str, message: str):
    print(f"python_bench: {name}: {message}", file=sys.stderr)
    return {"name": name, "run_name": name, "run_type": "iteration", "error_occurred": True, "error_message": message}


def write(out: Path, group: str, benchmarks: list) -> None:
    context = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "executable": sys.executable,
        "python": sys.version.split()[0],
        "num_cpus": cores(),
    }
    out.mkdir(parents=True, exist_ok=True)
    (out / f"python-{group}.json").write_text(json.dumps({"context": context, "benchmarks": benchmarks}, indent=1))


def timed(work):
    wall, cpu = time.perf_counter(), time.process_time()
    value = work()
    return time.perf_counter() - wall, time.process_time() - cpu, value


def bench_events(ostrel, data: Path, quick: bool) -> list:
    """Every event of the log through the iterator and a Python loop, as
    BM_ReadEventsSmall reads them in C++: the file opened in the timing."""
    name = "PyReadEventsSmall"
    path = data / "events-150.log"
    if not path.is_file():
        return [failed(name, f"{path} is missing: run eventlog_bench with the same OSTREL_BENCH_DATA first")]

    def read():
        count = 0
        with ostrel.open(path) as log:
            for _event in log.events():
                count += 1
        return count

    repetitions = 2 if quick else 5
    out = []
    for repetition in range(repetitions):
        wall, cpu, count = timed(read)
        if count == 0:
            return [failed(name, "no events read")]
        out.append(result(name, repetition, repetitions, 1, wall, cpu, events=count, events_per_s=count / wall,
                          bytes_per_second=path.stat().st_size / wall))
    return out


def bench_sweeps(ostrel, data: Path, quick: bool) -> list:
    """The drive's sweeps with the points discarded, as BM_PointsDiscarded
    runs the C++ pipeline: configuration loaded beforehand, the log opened
    and replayed in the timing, two passes to a repetition, the repetitions
    of every thread count interleaved in random order."""
    seconds = 60
    log_path, config_path = data / f"points-drive-{seconds}s.log", data / "points-drive.cfg"
    names = {n: f"PySweepsDiscarded/seconds:{seconds}/threads:{n}" for n in (1, 2, 4, 8)}
    missing = [p for p in (log_path, config_path) if not p.is_file()]
    if missing:
        message = f"{missing[0]} is missing: run points_bench with the same OSTREL_BENCH_DATA first"
        return [failed(name, message) for name in names.values()]
    config = ostrel.Config(str(config_path))
    # A placing thread more than the cores beside the reading one would only
    # measure the scheduler.
    threads = [n for n in names if n == 1 or n + 1 <= cores()]

    def replay(n: int):
        with ostrel.open(log_path) as log:
            sweeps = log.sweeps(config, threads=n)
            for _sweep in sweeps:
                pass
            return sweeps.counts

    iterations = 2
    repetitions = 2 if quick else 5
    order = [(n, r) for r in range(repetitions) for n in threads]
    if not quick:
        random.Random(7).shuffle(order)
    out = []
    for n, repetition in order:
        wall, cpu, counts = timed(lambda: [replay(n) for _ in range(iterations)][-1])
        out.append(result(names[n], repetition, repetitions, iterations, wall, cpu,
                          realtime_factor=seconds * iterations / wall, points=counts["points"],
                          sweeps=counts["sweeps"]))
    return out


def make_drives(tool: Path, directory: Path, seconds: int) -> list[tuple[str, str]]:
    """The dask drives, each with the configuration the tool writes beside
    it, synthesised when missing; written under another name first so that
    an interrupted run leaves no short drive behind."""
    directory.mkdir(parents=True, exist_ok=True)
    drives = []
    for seed in range(1, DASK_DRIVES + 1):
        log = directory / f"drive-{seconds}s-{seed}.log"
        config = directory / f"drive-{seconds}s-{seed}.cfg"
        if not (log.is_file() and config.is_file()):
            part_log, part_config = Path(f"{log}.part"), Path(f"{config}.part")
            subprocess.run([str(tool), "synth", "-o", str(part_log), "--config-out", str(part_config),
                            "--seconds", str(seconds), "--seed", str(seed)], check=True, stdout=subprocess.DEVNULL)
            part_config.rename(config)
            part_log.rename(log)
        drives.append((str(log), str(config)))
    return drives


def sweeps_and_points(sweeps) -> tuple[int, int]:
    count = points = 0
    for sweep in sweeps:
        count += 1
        points += len(sweep.points)
    return count, points


def add_pairs(pairs) -> tuple[int, int]:
    pairs = list(pairs)
    return sum(a for a, _ in pairs), sum(b for _, b in pairs)


def drives_job(ostrel, paths: list[str], config: str) -> dict:
    """What a user runs over a set of drives: the points of every sweep
    counted in the bag, where the sweeps are made, then the per-channel
    summary."""
    bag = ostrel.dask.sweeps(paths, config, every="5s", threads=1)
    # One reduction: the bag's partitions are generators, which two
    # reductions computed together would share, the second seeing none.
    sweeps, points = bag.reduction(sweeps_and_points, add_pairs).compute()
    table = ostrel.dask.summary(paths)
    return {"points": int(points), "sweeps": int(sweeps), "summary_rows": len(table),
            "events": int(table["events"].sum())}


def bench_dask(ostrel, data: Path, tool: Path, quick: bool) -> list:
    """The same job on a cluster of 1 and of 4 worker processes, started
    before the timing: worker start-up is not the job."""
    import logging

    from distributed import Client, LocalCluster

    seconds = 3 if quick else 10
    names = {w: f"PyDaskDrives/workers:{w}" for w in (1, 4)}
    if not tool.is_file():
        return [failed(name, f"{tool} is missing: build the bench preset first") for name in names.values()]
    drives = make_drives(tool, data / "dask", seconds)
    paths = [log for log, _ in drives]
    # The drives differ by seed only, and the tool writes the same vehicle
    # for every seed: one configuration serves them all.
    config = drives[0][1]
    repetitions = 2 if quick else 4
    out = []
    answers = {}
    for workers, name in names.items():
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None, silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
            client.wait_for_workers(workers)
            # Importing the package is part of starting a worker too.
            client.run(lambda: __import__("ostrel.dask") and None)
            for repetition in range(repetitions):
                wall, cpu, answer = timed(lambda: drives_job(ostrel, paths, config))
                if answers.setdefault("answer", answer) != answer:
                    return [failed(n, f"{workers} workers gave {answer}, not {answers['answer']}")
                            for n in names.values()]
                out.append(result(name, repetition, repetitions, 1, wall, cpu, workers=workers, drives=len(paths),
                                  drive_seconds=seconds, **answer))
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True, type=Path, help="directory of the results (python-GROUP.json)")
    parser.add_argument("--quick", action="store_true", help="short runs, as a sanity check")
    parser.add_argument("--only", default=",".join(GROUPS), help="comma-separated groups of: " + ", ".join(GROUPS))
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench", help="the bench preset's build tree")
    args = parser.parse_args()
    groups = [g for g in args.only.split(",") if g]
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        parser.error(f"--only: unknown {', '.join(unknown)}")

    ostrel = import_ostrel(args.build)
    data = Path(os.environ.get("OSTREL_BENCH_DATA", "bench-data"))
    tool = args.build / "tools" / "ostrel" / "ostrel"
    status = 0
    for group in groups:
        if group == "events":
            benchmarks = bench_events(ostrel, data, args.quick)
        elif group == "sweeps":
            benchmarks = bench_sweeps(ostrel, data, args.quick)
        else:
            benchmarks = bench_dask(ostrel, data, tool, args.quick)
        write(args.out, group, benchmarks)
        status |= any(b.get("error_occurred") for b in benchmarks)
    return status


if __name__ == "__main__":
    sys.exit(main())
