#!/usr/bin/python3
"""The measurements' speed and memory, and how well they separate the
generator's populations.

  /usr/bin/python3 bench/measure_bench.py [--build build/release] [--events 4000] [--many 1000000]
                                          [--only speed,cpu,separation,memory] [--truth 1000]

1. From containers, one core: waveform-measure --threads 1 over the
   containers of a plate of 384 wells with four populations (--events
   events of the generator's default shape: 6 image channels, 104 columns,
   40 to 90 rows), its events per second (the median of three runs).
2. While imaging: the CPU time of Recording.measure() against that of
   imaging every event alone (iterating Recording.images()), in one
   process: what measuring adds.
3. Separation: in the channel that marks each population (make-recording
   makes population k bright in the k-th fluorescence channel), its median
   in-cell mean over that of the other populations, read two ways: over
   the largest median of each other population, and over the median of
   the other populations' events pooled; the same for the in-cell means
   less the background, and for the whole tiles' means. With --truth N,
   the same readings of the generator's truth for the first N events
   (make-recording --truth: the recording's bytes are the same): the
   truth's own mean over each cell's footprint (truth.csv), and the
   noise-free truth images measured with the same mask (in-cell mean and
   mean less background); and how the measured area and brightness follow
   the truth (correlations over those events).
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
    ap.add_argument("--truth", type=int, default=0,
                    help="separation (3) of the generator's truth too, for this many first events")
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
        if a.truth:
            truth_separation(wx, tool, data, a.events, a.truth)
    if "memory" in parts:
        memory(a, tool, data)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


# 3. Separation, in-cell and whole-tile.
ORDER = [p.split(":")[0] for p in POPULATIONS.split(",")]


def ratios(values, pops):
    """Per population (in ORDER): (its median over the largest median of
    each other population, its median over the median of the others'
    events pooled), of values[pop] (the values of its marker channel)."""
    out = {}
    for pop in ORDER:
        v = values[pop]
        mine = np.median(v[pops == pop])
        largest = max(np.median(v[pops == o]) for o in ORDER if o != pop)
        pooled = np.median(v[pops != pop])
        out[pop] = (mine / largest, mine / pooled)
    return out


def print_ratios(title, table):
    """table: [(reading, ratios(...))]."""
    print(title)
    print(f"  {'':10s}" + "".join(f"{what:>26s}" for what, _ in table))
    print(f"  {'':10s}" + "".join(f"{'largest other':>16s}{'pooled':>10s}" for _ in table))
    for pop in ORDER:
        print(f"  {pop:10s}" + "".join(f"{'x%.2f' % r[pop][0]:>16s}{'x%.2f' % r[pop][1]:>10s}" for _, r in table))


def marker(names, k):
    return names[1 + k % (len(names) - 1)]


def separation(wx, plate, containers):
    with wx.Recording(plate) as rec:
        measured = rec.measure()
    with wx.Containers(containers) as c:
        names = c.channel_names
        tile = np.array([c[i].reshape(len(names), -1).mean(axis=1) for i in range(len(c))])
    pops = np.asarray(measured["population"], dtype=object)
    channel = {pop: marker(names, k) for k, pop in enumerate(ORDER)}
    print_ratios(f"separation over {len(pops)} events, in each population's marker channel "
                 f"({', '.join(f'{p} {channel[p]}' for p in ORDER)}):", [
                     ("in-cell mean", ratios({p: measured[channel[p] + " mean"] for p in ORDER}, pops)),
                     ("mean-bg", ratios({p: measured[channel[p] + " mean-bg"] for p in ORDER}, pops)),
                     ("whole tile", ratios({p: tile[:, names.index(channel[p])] for p in ORDER}, pops))])


def truth_separation(wx, tool, data, events, n):
    """The generator's truth for the first n events of the plate."""
    folder = os.path.join(data, f"truth-{events}-{n}")
    plate = os.path.join(folder, "plate.wfm")
    if not os.path.exists(os.path.join(folder, "truth.csv")):
        os.makedirs(folder, exist_ok=True)
        run([tool("make-recording"), "--output", plate, "--events", str(events), "--plate", "384",
             "--populations", POPULATIONS, "--truth", folder, "--truth-events", f"0-{n - 1}"])
    with open(os.path.join(folder, "truth.csv")) as f:
        header = f.readline().rstrip("\n").split(",")
    truth = np.genfromtxt(os.path.join(folder, "truth.csv"), delimiter=",", skip_header=1, dtype=np.float64, ndmin=2)
    text = np.genfromtxt(os.path.join(folder, "truth.csv"), delimiter=",", skip_header=1, dtype=str, usecols=[3],
                         ndmin=1)
    truth_pops = np.array([t.strip('"') for t in text], dtype=object)
    # The truth images measured with the same mask (a folder of TIFF files).
    table = os.path.join(folder, "measured.csv")
    run([tool("waveform-measure"), "--threads", "4", "--output", table, "--recording", plate, folder])
    measured_truth = read_table(table)
    with wx.Recording(plate) as rec:
        names = list(rec.channel_names)
        noisy = rec.measure(threads=4)
    noisy = noisy[:n]
    pops = np.asarray(noisy["population"], dtype=object)
    assert list(pops) == list(truth_pops) == list(measured_truth["population"])
    channel = {pop: marker(names, k) for k, pop in enumerate(ORDER)}
    col = {name: header.index("true_mean " + name) for name in names}
    print_ratios(f"the generator's truth, the first {n} events:", [
        ("truth.csv mean", ratios({p: truth[:, col[channel[p]]] for p in ORDER}, pops)),
        ("truth images: mean", ratios({p: measured_truth[channel[p] + " mean"] for p in ORDER}, pops)),
        ("truth images: mean-bg", ratios({p: measured_truth[channel[p] + " mean-bg"] for p in ORDER}, pops))])
    found = noisy["cell_found"] == 1
    area = np.corrcoef(noisy["area_px"][found], truth[found, header.index("true_area_px")])[0, 1]
    bright = [np.corrcoef(noisy[name + " mean"][found], truth[found, col[name]])[0, 1] for name in names[1:]]
    print(f"measured against the truth over {found.sum()} events with a cell: area correlation {area:.3f}, "
          f"brightness (in-cell mean) {min(bright):.3f} to {max(bright):.3f}")


def read_table(path):
    """A waveform-measure CSV as a dict of columns (names without units)."""
    with open(path) as f:
        header = [h.rsplit(" (", 1)[0] for h in f.readline().rstrip("\n").split(",")]
    values = np.genfromtxt(path, delimiter=",", skip_header=1, dtype=np.float64, ndmin=2)
    text = np.genfromtxt(path, delimiter=",", skip_header=1, dtype=str, usecols=[4], ndmin=1)
    out = {name: values[:, k] for k, name in enumerate(header)}
    out["population"] = np.array(list(text), dtype=object)
    return out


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
