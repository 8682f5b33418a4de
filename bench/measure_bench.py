#!/usr/bin/python3
"""The measurements' speed and memory, and how well they separate the
generator's populations.

  /usr/bin/python3 bench/measure_bench.py [--build build/release] [--events 4000] [--many 1000000]
                                          [--only speed,cpu,separation,memory]

1. From containers, one core: waveform-measure --threads 1 over the
   containers of a plate of 384 wells with four populations (--events
   events of the generator's default shape: 6 image channels, 104 columns,
   40 to 90 rows), its events per second (the median of three runs).
2. While imaging: the CPU time of Recording.measure() against that of
   imaging every event alone (iterating Recording.images()), in one
   process: what measuring adds.
3. Separation: in the channel that marks each population (make-recording
   makes population k bright in the k-th fluorescence channel), its median
   in-cell mean over the largest median of the other populations, beside
   the same ratio of the in-cell means less the background and of the
   whole tiles' means.
4. Memory: the peak resident size of waveform-measure over --many events
   of a small shape (2 channels, windows of 32, 4 to 8 windows) into each
   of .csv, .fcs and .h5ad, beside a tenth as many.

Recordings are kept in bench/data/measure/.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

POPULATIONS = "Live:0.4,Dead:0.3,Debris:0.2,Doublets:0.1"


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def peak_kb(args):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *args], check=True, capture_output=True, text=True)
    return int(out.stderr.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--events", type=int, default=4000)
    ap.add_argument("--many", type=int, default=1000000)
    ap.add_argument("--only", default="speed,cpu,separation,memory",
                    help="the parts to run (comma-separated): speed (1), cpu (2), separation (3), memory (4)")
    a = ap.parse_args()
    parts = set(a.only.split(","))
    tool = lambda name: os.path.join(a.build, name)  # noqa: E731
    data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "measure")
    os.makedirs(data, exist_ok=True)
    sys.path.insert(0, os.path.join(a.build, "python"))
    import waveform_extract as wx

    plate = os.path.join(data, f"plate-{a.events}.wfm")
    containers = plate + ".containers"
    if not os.path.exists(containers):
        run([tool("make-recording"), "--output", plate, "--events", str(a.events), "--plate", "384",
             "--populations", POPULATIONS])
        os.makedirs(containers, exist_ok=True)
        props = containers + ".properties"
        with open(props, "w") as f:
            f.write(f"KPX_FILE={plate}\nIMAGE_DIR={containers}\nNUM_EVENTS=100000000\nOUTPUT=hdf5\nTHREADS=4\n")
        run([tool("waveform-extract"), "--propertiesFile", props])
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    # 1. From containers, one core.
    if "speed" in parts:
        table = os.path.join(data, "plate.csv")
        times = []
        for _ in range(3):
            t0 = time.perf_counter()
            run([tool("waveform-measure"), "--threads", "1", "--output", table, containers])
            times.append(time.perf_counter() - t0)
        print(f"from containers, 1 thread: {a.events / statistics.median(times):.0f} events/s "
              f"(median of {', '.join(f'{t:.2f}' for t in times)} s)")

    # 2. Measuring while imaging, against imaging alone.
    def cpu():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime
    if "cpu" in parts:
        with wx.Recording(plate) as rec:
            c0 = cpu()
            for _ in rec.images(range(len(rec))):
                pass
            c1 = cpu()
            rec.measure()
            c2 = cpu()
        print(f"imaging alone {c1 - c0:.2f} s CPU, imaging and measuring {c2 - c1:.2f} s CPU: "
              f"measuring adds {100 * ((c2 - c1) / (c1 - c0) - 1):.0f}%")

    if "separation" in parts:
        separation(wx, plate, containers)
    if "memory" in parts:
        memory(a, tool, data)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


# 3. Separation, in-cell and whole-tile.
def separation(wx, plate, containers):
    with wx.Recording(plate) as rec:
        measured = rec.measure()
    with wx.Containers(containers) as c:
        names = c.channel_names
        tile = np.array([c[i].reshape(len(names), -1).mean(axis=1) for i in range(len(c))])
    pops = np.asarray(measured["population"], dtype=object)
    order = [p.split(":")[0] for p in POPULATIONS.split(",")]
    for k, pop in enumerate(order):
        channel = names[1 + k % (len(names) - 1)]
        for what, v in (("in-cell", measured[channel + " mean"]), ("mean-bg", measured[channel + " mean-bg"]),
                        ("whole tile", tile[:, 1 + k % (len(names) - 1)])):
            mine = np.median(v[pops == pop])
            other = max(np.median(v[pops == o]) for o in order if o != pop)
            print(f"{pop:9s} {channel:9s} {what:10s} x{mine / other:.2f}", end="   ")
        print()


# 4. Memory against the number of events.
def memory(a, tool, data):
    for n in (a.many // 10, a.many):
        small = os.path.join(data, f"small-{n}.wfm")
        if not os.path.exists(small):
            run([tool("make-recording"), "--output", small, "--events", str(n), "--window", "32", "--windows", "4:8",
                 "--channels", "2", "--image-channels", "2", "--plate", "384", "--populations", "A:0.5,B:0.5"])
        for ext in ("csv", "fcs", "h5ad"):
            out = os.path.join(data, f"small-{n}.{ext}")
            print(f"{n} events into .{ext}: peak {peak_kb([tool('waveform-measure'), '--output', out, small]) / 1024:.0f} MB")


if __name__ == "__main__":
    main()
