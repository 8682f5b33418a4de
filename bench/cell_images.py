#!/usr/bin/python3
"""A recording's images in the file that wfx-cell-time reads.

  /usr/bin/python3 bench/cell_images.py --build build/release RECORDING OUT

OUT: the pixel aspect (float64: 4 x pixelAspectRatio), the number of
images (uint64), then each image as its pages, rows and columns (three
uint64) and its float32 pixels, all little-endian.
"""
import argparse
import os
import struct
import sys

import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("recording")
    ap.add_argument("out")
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.build, "python"))
    import waveform_extract as wx

    with wx.Recording(a.recording) as rec, open(a.out, "wb") as f:
        f.write(struct.pack("<dQ", 4 * rec.pixel_aspect_ratio, len(rec)))
        for _, image in rec.images(range(len(rec))):
            pixels = np.ascontiguousarray(image, dtype="<f4")
            f.write(struct.pack("<QQQ", *pixels.shape))
            f.write(pixels.tobytes())


if __name__ == "__main__":
    main()
