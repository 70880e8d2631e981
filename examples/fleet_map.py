#!/usr/bin/env python3
"""Summarise a directory of drive logs and build a voxel-downsampled map of
each, on a Dask cluster.

Writes into DIR summary.csv (one row per log and channel, ostrel.dask.summary)
and LOG.ply for each LOG.log: binary PLY, one vertex per voxel of the lidar's
points in the local frame at the mean of the points in it (float x, y, z)
with their number (uint count), in the order of the voxels' integer
coordinates (x, then y, then z).

  fleet_map.py logs/ --out maps/ --workers 4
  fleet_map.py /shared/logs --out maps/ --scheduler tcp://SCHEDULER:8786

On a real cluster the logs and configurations must be at the same path on
every worker (a shared file system), and ostrel importable there.
"""
import argparse
import contextlib
import os
import pathlib
import sys
import tempfile

import dask.bag
import distributed
import numpy as np

import ostrel
import ostrel.dask

# Voxel indices are packed into one int64 key, 21 bits an axis, so that
# one-dimensional np.unique (far faster than rows) sorts them by x, y, z.
BITS = 21
OFFSET = 1 << (BITS - 1)

# Voxels: sorted keys, the sums of their points, counts, and points taken.
EMPTY = (np.empty(0, np.int64), np.empty((0, 3)), np.empty(0, np.int64), 0)


def voxel_keys(xyz, voxel):
    index = np.floor(xyz / voxel).astype(np.int64) + OFFSET
    if index.size and (index.min() < 0 or index.max() >= 1 << BITS):
        raise ValueError(f"points beyond {OFFSET * voxel:.0f} m of the origin: choose larger voxels")
    return (index[:, 0] << (2 * BITS)) | (index[:, 1] << BITS) | index[:, 2]


def gather(keys, sums, counts, points):
    """The sums and counts of each distinct key."""
    unique, inverse = np.unique(keys, return_inverse=True)
    total = np.stack([np.bincount(inverse, sums[:, axis], len(unique)) for axis in range(3)], axis=1)
    return unique, total, np.bincount(inverse, counts, len(unique)).astype(np.int64), points


def merge(a, b):
    keys, sums, counts = (np.concatenate([x, y]) for x, y in zip(a[:3], b[:3]))
    return gather(keys, sums, counts, a[3] + b[3])


def partition_voxels(sweeps, voxel):
    """One bag partition (a window of one log) reduced to its voxels, sweep
    by sweep so that a long window never holds all its points at once."""
    by_log = {}
    for sweep in sweeps:
        xyz = ostrel.xyz(sweep.points).astype(np.float64)
        voxels = gather(voxel_keys(xyz, voxel), xyz, np.ones(len(xyz), np.int64), len(xyz))
        by_log[sweep.path] = merge(by_log.get(sweep.path, EMPTY), voxels)
    return list(by_log.items())


def write_atomically(path, data):
    """Whole or not at all: a reader never sees a partial file."""
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            # mkstemp makes the file private; give it the mode any new file gets.
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(out.fileno(), 0o666 & ~mask)
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def ply(voxels, voxel):
    keys, sums, counts, _ = voxels
    vertices = np.empty(len(keys), [("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("count", "<u4")])
    means = sums / counts[:, None]
    vertices["x"], vertices["y"], vertices["z"] = means.T
    vertices["count"] = counts
    header = (
        "ply\nformat binary_little_endian 1.0\n"
        f"comment voxels of {voxel} m: the mean of their points and how many\n"
        f"element vertex {len(vertices)}\n"
        "property float x\nproperty float y\nproperty float z\nproperty uint count\nend_header\n"
    )
    return header.encode() + vertices.tobytes()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("logs", type=pathlib.Path, help="directory of the *.log files to map")
    parser.add_argument("--out", metavar="DIR", type=pathlib.Path, required=True, help="where the outputs go")
    parser.add_argument("--config", metavar="CFG", type=pathlib.Path,
                        help="vehicle configuration of every log (default: LOG.cfg beside each)")
    parser.add_argument("--voxel", metavar="M", type=float, default=0.5, help="voxel edge in metres (default 0.5)")
    parser.add_argument("--every", metavar="DURATION", default="60s",
                        help="length of the windows a log is split into, one task each (default 60s)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", metavar="N", type=int, default=len(os.sched_getaffinity(0)),
                       help="worker processes of a local cluster (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="use the running cluster of this scheduler instead, e.g. tcp://host:8786")
    args = parser.parse_args(argv)

    # Absolute paths: the workers of a real cluster do not share our directory.
    logs = sorted(args.logs.resolve().glob("*.log"))
    if not logs:
        parser.error(f"no *.log files in {args.logs}")
    if not args.voxel > 0 or args.workers < 1:
        parser.error("--voxel and --workers must be positive")
    try:
        if ostrel.duration(args.every) <= 0:
            parser.error("--every must be a positive duration")
    except ostrel.UsageError as error:
        parser.error(f"--every: {error}")
    configs = {}
    for log in logs:
        config = args.config.resolve() if args.config else log.with_suffix(".cfg")
        if not config.is_file():
            parser.error(f"{log.name}: no configuration {config} (give --config)")
        configs.setdefault(str(config), []).append(str(log))
    args.out.mkdir(parents=True, exist_ok=True)

    # The client, once made, is where ostrel.dask's work runs.
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            stack.enter_context(distributed.Client(args.scheduler))
        else:
            cluster = stack.enter_context(distributed.LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True,
                host="127.0.0.1", dashboard_address=None))
            stack.enter_context(distributed.Client(cluster))

        summary = ostrel.dask.summary(logs)
        write_atomically(args.out / "summary.csv", summary.to_csv(index=False).encode())

        # One bag for every log; only the voxels of each come back here.
        sweeps = dask.bag.concat(
            [ostrel.dask.sweeps(paths, config, every=args.every) for config, paths in configs.items()])
        voxels = dict(
            sweeps.map_partitions(partition_voxels, args.voxel)
            .foldby(lambda item: item[0], lambda acc, item: merge(acc, item[1]), EMPTY, merge, EMPTY)
            .compute()
        )

    for log in logs:
        log_voxels = voxels.get(str(log), EMPTY)
        out = args.out / f"{log.stem}.ply"
        write_atomically(out, ply(log_voxels, args.voxel))
        print(f"{log.name}: {log_voxels[3]} points in, {len(log_voxels[0])} voxels out: {out}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ostrel.Error as error:
        sys.exit(f"fleet_map: {error}")
