#!/usr/bin/python3
"""The Python module's speed, against the C++ figures.

  /usr/bin/python3 bench/python_bench.py [--build build/release] [--events 30000]

1. One event: the median time of rec.image(i) over the events of a
   recording of the demo's shape (2000 events, 8 channels, 6 image channels,
   windows of 256, band 16:120, 40 to 90 windows, seed 11), beside the
   median of image_bench's BM_MultipageImage (one realistic event of 65
   windows, read from a file and reconstructed) and BM_ReadPayload.
2. One population: the events of the largest population (populationName
   over all its wells) of a recording of the same shape with --events
   events (default 30000, about 10000 in the largest population), read into
   one float32 array (events, pages, 64, columns: the central 64 rows, zero
   padded when fewer) from Python, with 1 and 2 worker threads; against the
   TIFF route: waveform-extract writes every event of the recording (it
   extracts a count of events, not a population), then tifffile reads the
   population's files back into the same array.

3. One event from containers: the median time of Containers.image(i) over
   the events of the same 2000-event recording written with OUTPUT=hdf5,
   with each image checked against its CRC-32 (the default) and without
   (verify=False), beside rec.image(i) of part 1: reading a stored event
   should stay well under imaging it.

The build folder needs waveform-extract, make-recording, bench/image_bench
(-DWFX_BENCH=ON) and the module (python/). Recordings are kept in
bench/data/; the TIFFs go to a temporary folder that is removed afterwards.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHAPE = ["--channels", "8", "--image-channels", "6", "--window", "256", "--band", "16:120",
         "--windows", "40:90", "--seed", "11"]
ROWS = 64


def recording(build, events):
    path = os.path.join(ROOT, "bench", "data", f"demo-{events}.wfm")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([os.path.join(build, "make-recording"), "--events", str(events), *SHAPE, "--output", path],
                       check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 24):
            pass
    return path


def fit(img, rows=ROWS):
    if img.shape[1] >= rows:
        top = (img.shape[1] - rows) // 2
        return img[:, top:top + rows, :]
    return np.pad(img, ((0, 0), (0, rows - img.shape[1]), (0, 0)))


def one_event(wx, build):
    rec = wx.Recording(recording(build, 2000))
    for i in range(50):
        rec.image(i)  # warm up
    times = []
    for i in range(rec.num_events):
        t = time.perf_counter()
        rec.image(i)
        times.append(time.perf_counter() - t)
    python_us = statistics.median(times) * 1e6
    bench = subprocess.run([os.path.join(build, "bench", "image_bench"), "--benchmark_repetitions=5",
                            "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
                           check=True, capture_output=True, text=True).stdout
    medians = {b["run_name"]: b["real_time"] for b in json.loads(bench)["benchmarks"] if b["aggregate_name"] == "median"}
    print(f"one event, Python rec.image(i)     median {python_us:8.0f} us over {rec.num_events} events "
          f"(40 to 90 windows)")
    print(f"one event, C++ BM_MultipageImage   median {medians['BM_MultipageImage']:8.0f} us (65 windows)")
    print(f"           C++ BM_ReadPayload      median {medians['BM_ReadPayload']:8.0f} us")


def median_us(read, n):
    for i in range(min(50, n)):
        read(i)  # warm up
    times = []
    for i in range(n):
        t = time.perf_counter()
        read(i)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e6


def containers(wx, build):
    path = recording(build, 2000)
    rec = wx.Recording(path)
    with tempfile.TemporaryDirectory(prefix="wfx-bench-") as tmp:
        images = os.path.join(tmp, "images")
        props = os.path.join(tmp, "run.properties")
        with open(props, "w") as f:
            f.write(f"KPX_FILE={path}\nIMAGE_DIR={images}\nNUM_EVENTS=1000000\nOUTPUT=hdf5\n")
        subprocess.run([os.path.join(build, "waveform-extract"), "--propertiesFile", props], check=True,
                       stdout=subprocess.DEVNULL)
        imaged = median_us(rec.image, rec.num_events)
        with wx.Containers(images) as c:
            checked = median_us(c.image, len(c))
        with wx.Containers(images, verify=False) as c:
            unchecked = median_us(c.image, len(c))
    print(f"one event, rec.image(i)                   median {imaged:8.0f} us")
    print(f"one event, Containers.image(i), checked   median {checked:8.0f} us ({imaged / checked:.1f}x faster)")
    print(f"one event, Containers.image(i), unchecked median {unchecked:8.0f} us")


def population(wx, build, events):
    path = recording(build, events)
    rec = wx.Recording(path)
    by_population = {}
    for _, name, positions in rec.wells:
        by_population.setdefault(name, []).append(positions)
    name = max(by_population, key=lambda p: sum(len(x) for x in by_population[p]))
    positions = np.concatenate(by_population[name])
    n = len(positions)
    pages, cols = rec.image(0).shape[0], rec.image(0).shape[2]
    print(f"population \"{name}\": {n} of {rec.num_events} events, array ({n}, {pages}, {ROWS}, {cols}) float32")

    results = {}
    for threads in (1, 2):
        out = np.empty((n, pages, ROWS, cols), np.float32)
        t = time.perf_counter()
        for k, (_, img) in enumerate(rec.images(positions, threads=threads)):
            out[k] = fit(img)
        results[threads] = time.perf_counter() - t
        if threads == 1:
            reference = out
        else:
            assert np.array_equal(out.view(np.uint32), reference.view(np.uint32))
        del out
        print(f"  Python, threads={threads}:            {results[threads]:7.2f} s "
              f"({results[threads] / n * 1e6:.0f} us per event)")

    import tifffile
    work = tempfile.mkdtemp(prefix="wfx-pybench-")
    try:
        images = os.path.join(work, "images")
        props = os.path.join(work, "run.properties")
        os.makedirs(images)
        with open(props, "w") as f:
            f.write(f"KPX_FILE={path}\nIMAGE_DIR={images}\nNUM_EVENTS={rec.num_events}\nIS_SORT=True\n")
        t = time.perf_counter()
        out = subprocess.run([os.path.join(build, "waveform-extract"), "--propertiesFile", props],
                             check=True, capture_output=True, text=True).stdout
        extract_s = time.perf_counter() - t
        assert out.splitlines()[-1] == "Extraction script completed", out[-2000:]
        files = {}
        for fname in os.listdir(images):
            m = re.search(r"_(\d+)\.tiff$", fname)
            files[int(m.group(1))] = os.path.join(images, fname)
        indexes = rec.event_indexes
        arr = np.empty((n, pages, ROWS, cols), np.float32)
        t = time.perf_counter()
        for k, p in enumerate(positions):
            arr[k] = fit(tifffile.imread(files[int(indexes[p])]))
        read_s = time.perf_counter() - t
        assert np.array_equal(arr.view(np.uint32), reference.view(np.uint32))
        share = extract_s * n / rec.num_events
        print(f"  TIFF: waveform-extract, all {rec.num_events} events: {extract_s:7.2f} s "
              f"(the population's share: {share:.2f} s)")
        print(f"  TIFF: tifffile reads the population:  {read_s:7.2f} s ({read_s / n * 1e6:.0f} us per event)")
        print(f"  TIFF route, population's share + read: {share + read_s:7.2f} s; whole extraction + read: "
              f"{extract_s + read_s:7.2f} s")
    finally:
        shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--events", type=int, default=30000, help="events of the population recording")
    ap.add_argument("--skip-population", action="store_true")
    ap.add_argument("--containers-only", action="store_true", help="only part 3")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    import waveform_extract as wx
    if args.containers_only:
        containers(wx, build)
        return
    one_event(wx, build)
    containers(wx, build)
    if not args.skip_population:
        population(wx, build, args.events)


if __name__ == "__main__":
    main()
