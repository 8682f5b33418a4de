#!/usr/bin/python3
"""Containers as a dataset: the memory of images() and the times of a Dask
bag and a PyTorch DataLoader over them.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/containers_dataset.py \
        [--build build/release] [--what memory,dask,torch] [--events 100000] [--plate-events 24000] [--rounds 3]

1. memory: a recording of --events events (4 channels, 3 image channels,
   windows of 80, band 8:40, 8 to 24 windows: about 6 KB an image),
   extracted with OUTPUT=hdf5; in a fresh process, the peak resident
   memory above what the process held once the event table was read,
   while `for img in c.images(every place)` and `for img in c[mask]` (a
   mask of every event) go through every image.
2. dask: a 384-well plate of --plate-events events in four populations
   (6 channels, 4 image channels, windows of 160, band 16:80, 16 to 32
   windows: about 25 KB an image), extracted with OUTPUT=hdf5; the mean of
   each channel per population (the recipe of docs/python.md) with Dask's
   process scheduler and two workers, wall time, median of --rounds: over
   its first container alone (10,000 events: a plate that one container
   holds) and over all of them.
3. torch: the same containers, one epoch of a DataLoader (batch_size 64,
   every image brought to 16 rows) with num_workers 0 and 2, wall time,
   median of --rounds.

Recordings and containers are kept in bench/data/. The module is the one
on PYTHONPATH, so the same script measures an older build for comparison
(calls it does not have are replaced by what they stood for then: a bag
without a partition size, a transform that crops and pads).
"""
import argparse
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "bench", "data")
SMALL = ["--channels", "4", "--image-channels", "3", "--window", "80", "--band", "8:40", "--windows", "8:24",
         "--seed", "3"]
PLATE = ["--channels", "6", "--image-channels", "4", "--window", "160", "--band", "16:80", "--windows", "16:32",
         "--seed", "7", "--plate", "384", "--populations", "Live/Singlets:6,Live/Doublets:2,Dead:1,Debris:1"]


def prepare(build, name, events, shape):
    """bench/data/<name>.wfm and its containers in bench/data/<name>/, made once."""
    os.makedirs(DATA, exist_ok=True)
    recording = os.path.join(DATA, name + ".wfm")
    folder = os.path.join(DATA, name)
    if not os.path.exists(recording):
        subprocess.run([os.path.join(build, "make-recording"), "--events", str(events), *shape,
                        "--output", recording], check=True, capture_output=True)
    if not os.path.isdir(folder):
        props = folder + ".properties"
        with open(props, "w") as f:
            f.write(f"KPX_FILE={recording}\nIMAGE_DIR={folder}.part\nNUM_EVENTS={events}\nOUTPUT=hdf5\nTHREADS=2\n")
        os.makedirs(folder + ".part", exist_ok=True)
        subprocess.run([os.path.join(build, "waveform-extract"), "--propertiesFile", props], check=True,
                       capture_output=True)
        os.rename(folder + ".part", folder)
    return folder


MEMORY_CHILD = r"""
import resource, sys
import numpy as np
import waveform_extract as wx
c = wx.Containers(sys.argv[1])
c.table
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
before = rss()
n = 0
if sys.argv[2] == "images":
    for img in c.images(np.arange(len(c))):
        n += 1
else:
    for img in c[np.ones(len(c), bool)]:
        n += 1
assert n == len(c)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(len(c), max(0, peak - before))
"""


def memory(folder, rounds):
    for how in ("images", "mask"):
        figures = []
        for _ in range(rounds):
            out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, folder, how], check=True, capture_output=True,
                                 text=True).stdout.split()
            figures.append(int(out[1]))
        print(f"memory: {how}: {out[0]} events, peak above the table: "
              f"{' '.join(f'{b / 2**20:.0f}' for b in figures)} MB, median {statistics.median(figures) / 2**20:.0f} MB",
              flush=True)


DASK_CHILD = r"""
import sys, time
import numpy as np
import waveform_extract as wx

def channel_means(item):
    record, img = item
    return record["population"], img.mean(axis=(1, 2), dtype=np.float64)

def add(total, item):
    return total[0] + item[1], total[1] + 1

def combine(a, b):
    return a[0] + b[0], a[1] + b[1]

if __name__ == "__main__":
    with wx.Containers(sys.argv[1]) as c:
        t = time.perf_counter()
        bag = c.to_dask_bag()
        sums = bag.map(channel_means).foldby(lambda item: item[0], add, (0.0, 0), combine, (0.0, 0))
        result = sums.compute(scheduler="processes", num_workers=2)
        print(time.perf_counter() - t, bag.npartitions, sum(n for _, (_, n) in result))
"""

TORCH_CHILD = r"""
import inspect, sys, time
import numpy as np
import torch
import waveform_extract as wx

def to_tensor(img, rows=16):
    top = max(0, (img.shape[1] - rows) // 2)
    img = img[:, top:top + rows, :]
    return torch.from_numpy(np.pad(img, ((0, 0), (0, rows - img.shape[1]), (0, 0))))

if __name__ == "__main__":
    c = wx.Containers(sys.argv[1])
    workers = int(sys.argv[2])
    t = time.perf_counter()
    if "rows" in inspect.signature(c.torch_dataset).parameters:
        dataset = c.torch_dataset(rows=16)
    else:
        dataset = c.torch_dataset(transform=to_tensor)
    loader = torch.utils.data.DataLoader(dataset, batch_size=64, shuffle=True, num_workers=workers)
    n = 0
    for batch in loader:
        n += batch.shape[0]
    print(time.perf_counter() - t, n)
"""


def timed(script, args, rounds, what):
    path = os.path.join(DATA, "child_" + what.split()[0] + ".py")
    with open(path, "w") as f:
        f.write(script)
    times = []
    # The children run in bench/data: the module's folder as an absolute path.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in
                                                       os.environ.get("PYTHONPATH", "").split(os.pathsep) if p))
    for _ in range(rounds):
        out = subprocess.run([sys.executable, path, *args], check=True, capture_output=True, text=True,
                             cwd=DATA, env=env).stdout.split()
        times.append(float(out[0]))
    print(f"{what}: {' '.join(out[1:])}; {' '.join(f'{t:.2f}' for t in times)} s, median "
          f"{statistics.median(times):.2f} s", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--what", default="memory,dask,torch")
    ap.add_argument("--events", type=int, default=100000)
    ap.add_argument("--plate-events", type=int, default=24000)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    what = a.what.split(",")
    if "memory" in what:
        memory(prepare(a.build, f"dataset-{a.events}", a.events, SMALL), a.rounds)
    plate = None
    if "dask" in what or "torch" in what:
        plate = prepare(a.build, f"plate-{a.plate_events}", a.plate_events, PLATE)
    if "dask" in what:
        # The plate's first container alone: a plate of 10,000 events.
        first = os.path.join(plate, sorted(os.listdir(plate))[0])
        timed(DASK_CHILD, [first], a.rounds, "dask, one container (partitions, events)")
        timed(DASK_CHILD, [plate], a.rounds, "dask, the plate (partitions, events)")
    if "torch" in what:
        for workers in (0, 2):
            timed(TORCH_CHILD, [plate, str(workers)], a.rounds, f"torch num_workers={workers} (events)")


if __name__ == "__main__":
    main()
