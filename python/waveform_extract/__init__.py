"""Imaging cytometry waveform recordings and their containers as float32 NumPy arrays (pages, rows, columns).

Recording(path) images a recording's events on the spot, bit for bit the
pages that waveform-extract writes; Containers(path) reads the HDF5
containers that waveform-extract writes with OUTPUT=hdf5 (a folder of them
or one), with their event table.
"""
import os as _os
import sys as _sys

try:
    from ._build import PYTHON_EXECUTABLE as _BUILT_EXECUTABLE, PYTHON_VERSION as _BUILT_VERSION
except ImportError:  # not from a build: nothing to compare with
    _BUILT_EXECUTABLE, _BUILT_VERSION = None, None


def _built_for():
    return f"Python {_BUILT_VERSION[0]}.{_BUILT_VERSION[1]} ({_BUILT_EXECUTABLE})"


# The compiled part loads only into the Python it was built for; under
# another one, say so, rather than what a failed import would suggest.
if _BUILT_VERSION is not None and tuple(_sys.version_info[:2]) != tuple(_BUILT_VERSION):
    raise ImportError(
        f"waveform_extract was built for {_built_for()}, and this is Python "
        f"{_sys.version_info[0]}.{_sys.version_info[1]} ({_sys.executable}): run it with {_BUILT_EXECUTABLE}, "
        f"or build it for this Python (cmake -DPython3_EXECUTABLE={_sys.executable})")

try:
    import numpy as _numpy  # noqa: F401  (the compiled part hands out NumPy arrays)
except ImportError as _e:
    _other = _BUILT_EXECUTABLE is not None and \
        _os.path.realpath(_sys.executable) != _os.path.realpath(_BUILT_EXECUTABLE)
    raise ImportError(
        "waveform_extract needs NumPy, which is not installed for this Python (" + _sys.executable + "): " +
        (f"waveform_extract was built for {_built_for()}, whose NumPy Debian's python3-numpy installs: run it "
         f"with {_BUILT_EXECUTABLE}, or install NumPy for this Python (pip install numpy)" if _other else
         "install it (Debian: sudo apt-get install python3-numpy; in a virtual environment: pip install numpy)")
    ) from _e

from ._core import (  # noqa: E402
    ConversionError,
    Error,
    FileError,
    FormatError,
    ImageIterator,
    InternalError,
    MetadataTypeError,
    MissingKeyError,
    RecordingIterator,
    __version__,
)
from ._containers import Containers  # noqa: E402
from ._measure import Measurements  # noqa: E402
from ._recording import Recording, RecordingView  # noqa: E402
from ._views import Images, Wells, fit_rows  # noqa: E402

__all__ = [
    "Containers", "ConversionError", "Error", "FileError", "FormatError", "ImageIterator", "Images",
    "InternalError", "Measurements", "MetadataTypeError", "MissingKeyError", "Recording", "RecordingIterator", "RecordingView",
    "Wells", "__version__", "fit_rows",
]
