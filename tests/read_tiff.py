"""Reads a TIFF file with tifffile, as a Python user would, and reports
what it sees as one JSON object on standard output: the series, their
shapes, axes and data type, each page's PageName, and the ImageJ metadata.
The first series' values go to PIXELS.out as float32 little-endian, in
array order, so that the caller can compare them bit for bit.

    /usr/bin/python3 read_tiff.py IN.tif PIXELS.out
"""
import json
import sys

import numpy
import tifffile


def main(path, pixels_path):
    with tifffile.TiffFile(path) as tif:
        series = tif.series
        first = series[0]
        data = first.asarray()
        report = {
            "series": len(series),
            "kind": getattr(first, "kind", ""),
            "shape": list(first.shape),
            "axes": first.axes,
            "full_shape": list(first.get_shape(False)),
            "full_axes": first.get_axes(False),
            "dtype": data.dtype.str,
            "is_imagej": bool(tif.is_imagej),
            "page_names": [
                page.tags["PageName"].value if "PageName" in page.tags else None
                for page in tif.pages
            ],
        }
        meta = tif.imagej_metadata or {}
        labels = meta.get("Labels")
        if isinstance(labels, str):  # one label comes back as a string
            labels = [labels]
        report["labels"] = labels
        report["imagej"] = {k: v for k, v in meta.items() if isinstance(v, (str, int, float, bool))}
    with open(pixels_path, "wb") as out:
        out.write(numpy.ascontiguousarray(data).tobytes())
    json.dump(report, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
