"""Imaging cytometry waveform recordings and their containers as float32 NumPy arrays (pages, rows, columns).

Recording(path) images a recording's events on the spot, bit for bit the
pages that waveform-extract writes; Containers(path) reads the HDF5
containers that waveform-extract writes with OUTPUT=hdf5 (a folder of them
or one), with their event table.
"""
try:
    import numpy as _numpy  # noqa: F401  (the compiled part hands out NumPy arrays)
except ImportError as _e:
    raise ImportError(
        "waveform_extract needs NumPy, which is not installed for this Python: install it "
        "(Debian: sudo apt-get install python3-numpy; in a virtual environment: pip install numpy)") from _e

from ._core import (  # noqa: E402
    ConversionError,
    Error,
    FileError,
    FormatError,
    ImageIterator,
    InternalError,
    MetadataTypeError,
    MissingKeyError,
    Recording,
    RecordingIterator,
    __version__,
)
from ._containers import Containers  # noqa: E402

__all__ = [
    "Containers", "ConversionError", "Error", "FileError", "FormatError", "ImageIterator", "InternalError",
    "MetadataTypeError", "MissingKeyError", "Recording", "RecordingIterator", "__version__",
]
