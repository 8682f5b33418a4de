"""Random single events read from warm containers with h5py, against
imaging the same events with the module's Recording.image.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/container_read.py \
        RECORDING CONTAINER_FOLDER [EVENTS [ROUNDS]]

The containers are those of a run of the recording (OUTPUT=hdf5). Each
round reads the same random events (seeded) both ways, alternating; prints
events per second of each round and the medians. The containers are read
once before timing, so their pages are in the page cache ("warm"); the
event tables are read once per file, as a reader keeps them.
"""
import glob
import os
import statistics
import sys
import time

import h5py
import numpy as np

import waveform_extract as wx


def main():
    recording, folder = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    files = [h5py.File(p, "r") for p in sorted(glob.glob(os.path.join(folder, "*.h5")))]
    where = {}  # position -> (its /images dataset, row_start, rows)
    for f in files:
        ev, images = f["events"], f["images"]  # opened once: f["images"] costs more than a read
        for pos, start, rows in zip(ev["position"][:], ev["row_start"][:], ev["rows"][:]):
            where[int(pos)] = (images, int(start), int(rows))
        images[...]  # warm
    rng = np.random.default_rng(1)
    chosen = rng.choice(sorted(where), size=min(count, len(where)), replace=False)
    rec = wx.Recording(recording)
    rates = {"h5py": ([], []), "Recording.image": ([], [])}  # (wall, CPU) events per second

    def timed(name, read):
        w0, c0 = time.perf_counter(), time.process_time()
        for p in chosen:
            img = read(int(p))
        wall, cpu = time.perf_counter() - w0, time.process_time() - c0
        rates[name][0].append(len(chosen) / wall)
        rates[name][1].append(len(chosen) / max(cpu, 1e-9))
        return img

    def from_container(p):
        images, start, rows = where[p]
        return images[:, start:start + rows, :]

    for r in range(rounds):
        a = timed("h5py", from_container)
        b = timed("Recording.image", rec.image)
        assert a.tobytes() == b.tobytes()
        print(f"round {r + 1}: " + ", ".join(f"{k} {v[0][-1]:.0f}/s wall {v[1][-1]:.0f}/s CPU" for k, v in rates.items()))
    med = {k: (statistics.median(v[0]), statistics.median(v[1])) for k, v in rates.items()}
    print("median: " + ", ".join(f"{k} {w:.0f}/s wall {c:.0f}/s CPU" for k, (w, c) in med.items()) +
          f"; ratio wall {med['h5py'][0] / med['Recording.image'][0]:.1f}, CPU {med['h5py'][1] / med['Recording.image'][1]:.1f}")


if __name__ == "__main__":
    main()
