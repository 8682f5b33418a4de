#!/usr/bin/python3
"""A plain NumPy implementation of the whole extraction, as a baseline.

    /usr/bin/python3 bench/numpy_reference.py RECORDING OUTDIR [NUM_EVENTS]
    /usr/bin/python3 bench/numpy_reference.py --compare TOOL_IMAGES_DIR OUTDIR

The first form reads the recording's header, event table and JSON metadata
itself (docs/format.md), rebuilds the first NUM_EVENTS events (all by
default) and writes one float32 TIFF per event with tifffile, named and
filed in bucket folders like the tool's files (README, "Output files"), then
prints the events per second of the whole run. An existing file is
overwritten, so give it a fresh OUTDIR when timing.

It is written the way a lab would write it in Python, not tuned: per event
the payload is read with one file read and np.frombuffer, the windows of all
image channels go through one numpy.fft.rfft call on a 3-D array
(channels, windows, samples), and the phase corrections are complex array
divisions. Values are rounded to single precision at the same four points
as the tool (band bins, after the line shift, after the intrinsic
correction, after scaling), but NumPy's FFT and complex division round
differently from the tool's, so the pixels agree within a tolerance, not
bit for bit.

The second form compares every TIFF under TOOL_IMAGES_DIR with the file of
the same relative path under OUTDIR (page names, shapes, NaN positions,
pixels) and prints the largest absolute and relative differences. It exits
with status 1 when a file is missing or a difference exceeds the tolerance.

Only the ordinary recording is covered (no hostile-input handling): the
first laser, `lightlossIndex` an integer, channel keys plain decimal text.
"""

import json
import os
import struct
import sys
import time

import numpy as np
import tifffile

TRAILER = 4096
PIXEL_DIVISOR = np.float32(524280.0)  # 8 * 65535
EVENTS_PER_FOLDER = 10000


def read_recording(path):
    """Header, configuration, event table and metadata of a recording."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(256).ljust(256, b"\0")
        channels = struct.unpack_from("<I", head, 12)[0]
        event_count = struct.unpack_from("<I", head, 60)[0]
        table_pos, _stream_pos, meta_pos = struct.unpack_from("<QQQ", head, 64)
        samples_per_row, min_freq, max_freq = struct.unpack_from("<III", head, 144)

        # The event table, entry by entry up to the end of the file.
        n = min(event_count, max(0, size - table_pos) // 24)
        f.seek(table_pos)
        table = np.frombuffer(f.read(24 * n), dtype="<u8").reshape(n, 3)

        f.seek(meta_pos)
        meta = json.loads(f.read().decode("utf-8"))

    # Events in the order in which their ids first occur; a recurring id
    # keeps that place and takes the later entry. Empty entries name no
    # event but still count as places (event indexes).
    events = {}
    for index, (event_id, offset, length) in enumerate(table.tolist()):
        if length == 0:
            continue
        events[event_id] = (offset, length, index)
    events = list(events.values())

    laser = meta["lasers"][0]
    light_loss = int(laser["lightlossIndex"])
    names = meta["namesForImageChannels"]
    image_channels = [light_loss] + [int(k) for k in names if int(k) != light_loss]
    page_names = [names[str(c)] for c in image_channels]

    def phasors(values):
        parts = np.asarray(values[: len(values) // 2 * 2], dtype=np.float32).astype(np.float64)
        return parts[0::2] + 1j * parts[1::2]

    ref = phasors(laser["refPhasors"])[16:120]
    intrinsic = {}
    for key, values in laser["intrinsicPhasors"].items():
        try:
            intrinsic[key] = phasors(values)
        except (TypeError, ValueError) as e:
            print(f"intrinsic phasors of channel {key} skipped: {e}")

    # Well information by event index; a later well wins.
    well_of = {}
    for well in meta.get("wells") or []:
        for index in well.get("events", []):
            well_of[index] = (well["wellId"], well["populationName"])

    ratio = float(laser["pixelAspectRatio"])
    return dict(
        channels=channels,
        window=samples_per_row,
        stride=samples_per_row // 4,
        band=(min_freq, max_freq),
        events=events,
        image_channels=image_channels,
        page_names=page_names,
        ref=ref,
        intrinsic=[intrinsic.get(str(c)) for c in image_channels],
        well_of=well_of,
        recording_name=meta.get("recordingName"),
        resolution=(88.0 / (4.0 * ratio), 88.0),
    )


def file_path(rec, index):
    parts = [rec["recording_name"]]
    if index in rec["well_of"]:
        parts += list(rec["well_of"][index])
    parts = [p.replace("/", "_").replace("\\", "_") for p in parts]
    name = "_".join(parts + [f"{index:08d}"]) + ".tiff"
    return os.path.join(f"{index // EVENTS_PER_FOLDER * EVENTS_PER_FOLDER:08d}", name)


def reconstruct(rec, payload):
    """One event's payload (bytes) to its float32 stack (pages, rows, columns)."""
    C, N, s = rec["channels"], rec["window"], rec["stride"]
    b, e = rec["band"]
    samples = np.frombuffer(payload, dtype="<u2", count=(len(payload) - TRAILER) // 2)
    rows = samples.size // C
    if rows * C * 2 + TRAILER != len(payload) or rows < N:
        raise ValueError(f"event payload of {len(payload)} bytes is not whole sample rows or is shorter than a window")
    samples = samples.reshape(rows, C)
    num_rows = (rows - N) // s + 1

    # (pages, rows) of doubles, then every window: (pages, windows, N).
    x = samples[:, rec["image_channels"]].T.astype(np.float64)
    windows = np.lib.stride_tricks.sliding_window_view(x, N, axis=1)[:, ::s][:, :num_rows]
    bins = np.fft.rfft(windows, axis=-1)

    # Fast phase: the light-loss channel's first window against the
    # reference phasors, in double precision.
    mean = np.mean(bins[0, 0, b:e] / rec["ref"])
    phase = mean / abs(mean)

    # Band bins, rounded.
    z = bins[:, :, b:e].astype(np.complex64)

    # Line shift: window i starts at row i*s; shift = i*s mod N, frequencies
    # 0..0.5 over N/2 + 1 points.
    f = np.linspace(0.0, 0.5, N // 2 + 1)[b:e]
    shift = (np.arange(num_rows) * s) % N
    line = np.exp(1j * 2.0 * np.pi * shift[:, None] * f[None, :])
    u = (z.astype(np.complex128) / line).astype(np.complex64)

    # Intrinsic correction: divide by phasor * fast phase (1 for channels
    # without intrinsic phasors); real part, rounded, scaled.
    d = np.ones((len(rec["image_channels"]), e - b), dtype=np.complex128)
    for p, ph in enumerate(rec["intrinsic"]):
        if ph is not None:
            d[p] = ph * phase
    re = (u.astype(np.complex128) / d[:, None, :]).real.astype(np.float32)
    return re / PIXEL_DIVISOR


def extract(recording, outdir, num_events=None):
    t0 = time.perf_counter()
    rec = read_recording(recording)
    events = rec["events"] if num_events is None else rec["events"][: max(0, num_events)]
    written = 0
    with open(recording, "rb") as f:
        for offset, length, index in events:
            f.seek(offset)
            image = reconstruct(rec, f.read(length))
            path = os.path.join(outdir, file_path(rec, index))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            tifffile.imwrite(
                path,
                image,
                imagej=True,
                metadata={"axes": "CYX", "Labels": rec["page_names"]},
                resolution=rec["resolution"],
                software="NOLU",
            )
            written += 1
    wall = time.perf_counter() - t0
    print(f"{written} events in {wall:.3f} s: {written / wall:.0f} events/s")


def read_tiff(path):
    with tifffile.TiffFile(path) as tif:
        stack = np.stack([page.asarray() for page in tif.pages])
        names = tif.imagej_metadata.get("Labels") if tif.imagej_metadata else None
        if names is None:
            names = [page.tags["PageName"].value for page in tif.pages]
        if isinstance(names, str):
            names = [names]
    return stack, list(names)


def compare(tool_dir, ref_dir, rtol=1e-5):
    """Pixels of the tool's TIFFs against the reference's, file by file."""
    rel_paths = sorted(
        os.path.relpath(os.path.join(d, n), tool_dir)
        for d, _, files in os.walk(tool_dir)
        for n in files
        if n.endswith(".tiff")
    )
    ref_count = sum(n.endswith(".tiff") for _, _, files in os.walk(ref_dir) for n in files)
    problems = []
    pixels = identical = 0
    max_abs = max_rel_peak = max_rel = 0.0
    worst = None
    for rel in rel_paths:
        ref_path = os.path.join(ref_dir, rel)
        if not os.path.exists(ref_path):
            problems.append(f"{rel}: missing in {ref_dir}")
            continue
        a, names_a = read_tiff(os.path.join(tool_dir, rel))
        b, names_b = read_tiff(ref_path)
        if names_a != names_b:
            problems.append(f"{rel}: page names {names_a} != {names_b}")
        if a.shape != b.shape:
            problems.append(f"{rel}: shape {a.shape} != {b.shape}")
            continue
        if not np.array_equal(np.isnan(a), np.isnan(b)):
            problems.append(f"{rel}: NaN in different places")
        a64, b64 = a.astype(np.float64), b.astype(np.float64)
        ok = ~(np.isnan(a64) | np.isnan(b64))
        diff = np.where(ok, np.abs(a64 - b64), 0.0)
        # Relative to each page's peak magnitude, and elementwise where the
        # tool's pixel is at least 1e-3 of its page's peak.
        peak = np.nanmax(np.abs(a64), axis=(1, 2), keepdims=True)
        peak = np.where(peak > 0, peak, 1.0)
        rel_peak = diff / peak
        big = ok & (np.abs(a64) >= 1e-3 * peak)
        rel_elem = np.where(big, diff / np.where(big, np.abs(a64), 1.0), 0.0)
        pixels += int(ok.sum())
        identical += int((ok & (a == b)).sum())
        if diff.max() > max_abs:
            max_abs = float(diff.max())
        if rel_peak.max() > max_rel_peak:
            max_rel_peak = float(rel_peak.max())
            worst = rel
        max_rel = max(max_rel, float(rel_elem.max()))
        if rel_peak.max() > rtol:
            problems.append(f"{rel}: difference {rel_peak.max():.3g} of the page's peak exceeds {rtol:g}")
    print(f"files compared          {len(rel_paths)} (tool), {ref_count} (reference)")
    print(f"pixels compared         {pixels}, bit-identical {identical} ({100.0 * identical / max(pixels, 1):.2f} %)")
    print(f"max abs difference      {max_abs:.3g}")
    print(f"max diff / page peak    {max_rel_peak:.3g} (in {worst})")
    print(f"max relative difference {max_rel:.3g} (pixels >= 1e-3 of their page's peak)")
    if ref_count != len(rel_paths):
        problems.append(f"{ref_count} reference files but {len(rel_paths)} tool files")
    for p in problems[:20]:
        print(p)
    print("agree within tolerance" if not problems else f"{len(problems)} problems")
    return 0 if not problems else 1


def main(argv):
    if len(argv) == 3 and argv[0] == "--compare":
        return compare(argv[1], argv[2])
    if len(argv) in (2, 3) and not argv[0].startswith("-"):
        extract(argv[0], argv[1], int(argv[2]) if len(argv) == 3 else None)
        return 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
