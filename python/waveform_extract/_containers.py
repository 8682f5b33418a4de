"""Containers(path): the HDF5 containers that waveform-extract writes with
OUTPUT=hdf5, read with h5py, as one dataset of events.

A container holds the events of one block of 10,000 event indexes, in the
layout of formats/container_layout.h, whose names and types this module
takes from the compiled part (_core._container_layout):

    /images              float32 (pages, total rows, columns); event k is
                         images[:, row_start[k] : row_start[k] + rows[k], :]
    /events/event_id, event_index (uint64), position (int64),
           row_start (uint64), rows (uint32), well (int32, -1 for none),
           checksum (uint32, CRC-32 of the event's pixels; absent in
           containers written before it)
    /wells/well_id, /wells/population   UTF-8 strings, every well in order
    attributes: channel_names, resolution, recording_name, software,
                format_version

The events of a folder are taken in the order of their event indexes (and
of their positions, should two share one): container by container in the
order of their blocks, within a container sorted by event index, which is
the order it stores them in (by relative position) but for event ids that
recur. Every size is checked against what the
file stores before it is read, as the tools' reader does (formats/container.h),
and every image read is checked against its CRC-32 (verify=False skips it).

Files are opened when first needed, and again in each process that uses
them (an HDF5 file opened before a fork must not be used after it), so a
Containers object can be handed to worker processes (Dask, PyTorch's
DataLoader) as it is.
"""
import errno
import os
import re
import zlib

import numpy as np

from ._core import FormatError, _container_layout as _LAYOUT, _table_of
from ._views import Images, _Events, _integer

FORMAT_VERSION = _LAYOUT["format_version"]
_SIGNATURE = _LAYOUT["signature"]
_IMAGES = _LAYOUT["images"]
_CHECKSUM = _LAYOUT["checksum"]
# Deflate packs at most about 1032 bytes into one: a filtered dataset that
# stores less than 1/_MAX_RATIO of what its extent claims was not filled.
_MAX_RATIO = 1100
# Files kept open at once, in each process: opening one costs more than
# reading an event from it, but a folder may hold thousands.
_OPEN_FILES = 256

TABLE_DTYPE = np.dtype([
    ("event_id", np.uint64), ("event_index", np.uint64), ("position", np.int64), ("rows", np.uint32),
    ("well_id", object), ("population", object), ("file", object),
])

# event_index first: the others are checked against its length. The checksum
# column is read apart: containers written before it lack it.
_COLUMNS = tuple(sorted((c for c in _LAYOUT["columns"] if c[0] != _CHECKSUM), key=lambda c: c[0] != "event_index"))
_CHECKSUM_DTYPE = dict(_LAYOUT["columns"])[_CHECKSUM]


def _member(group, name):
    return f"{_LAYOUT[group]}/{name}"


def _h5py():
    try:
        import h5py
    except ImportError as e:
        raise ImportError("waveform_extract.Containers needs h5py, which is not installed for this Python: "
                          "install it (Debian: sudo apt-get install python3-h5py; "
                          "in a virtual environment: pip install h5py)") from e
    return h5py


def _error(path, message, *values):
    """A FormatError as the compiled part raises them: kind, values, message."""
    e = FormatError(message)
    e.kind, e.values, e.message = "Format", (path, *values), message
    return e


def _not_container(path, what):
    return _error(path, f'"{path}" is not a container of waveform-extract (OUTPUT=hdf5): {what}')


def _damaged(path, what):
    return _error(path, f'"{path}" is a damaged container: {what}')


def _what_it_is(path):
    """None for an HDF5 file; otherwise what the file is, in words."""
    with open(path, "rb") as f:
        head = f.read(88)
        if head[:8] == _SIGNATURE:
            return None
        if len(head) == 88:
            # A recording: its header's metadata position (byte 80) leads to
            # a JSON object at the end of the file.
            at = int.from_bytes(head[80:88], "little")
            if 256 <= at < os.fstat(f.fileno()).st_size:
                f.seek(at)
                if f.read(64).lstrip(b" \t\r\n").startswith(b"{"):
                    return "it is a waveform recording (open it with waveform_extract.Recording)"
        return "it is not an HDF5 file"


def find_containers(path):
    """The container files that `path` names: the file itself, or the files
    of a folder whose names end in .h5 (hidden ones left out), ordered by
    the name before the last "_", then the block number after it."""
    path = os.fsdecode(os.fspath(path))
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    if not os.path.isdir(path):
        return [path]
    found = []
    with os.scandir(path) as entries:
        for entry in entries:
            name = entry.name
            if name.startswith(".") or not name.endswith(".h5") or not entry.is_file():
                continue
            m = re.fullmatch(r"(.*)_(\d+)\.h5", name, re.S)
            found.append(((m.group(1), int(m.group(2)), name) if m else (name, 0, name), entry.path))
    if not found:
        raise FileNotFoundError(errno.ENOENT, "no containers (.h5 files) in the folder", path)
    return [p for _, p in sorted(found)]


def _stores(dataset, nbytes):
    """Whether the dataset stores what `nbytes` of content need."""
    stored = dataset.id.get_storage_size()
    filtered = dataset.chunks is not None and dataset.id.get_create_plist().get_nfilters() > 0
    return nbytes // (_MAX_RATIO if filtered else 1) <= stored


def _strings(path, obj, what):
    h5py = _h5py()
    if not isinstance(obj, h5py.Dataset) or h5py.check_string_dtype(obj.dtype) is None or obj.ndim != 1:
        raise _damaged(path, f"{what} is not a list of strings")
    if not _stores(obj, obj.shape[0]):
        raise _damaged(path, f"{what} claims more strings than it stores")
    return [str(s) for s in obj.asstr()[()]]


def _text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    return str(value)


class _File:
    """One container's attributes and event table, read once."""

    def __init__(self, path, f):
        self.path = path
        attrs = f.attrs
        if _LAYOUT["format_version_attribute"] not in attrs:
            raise _not_container(path, "it is an HDF5 file without the attribute format_version")
        version = attrs[_LAYOUT["format_version_attribute"]]
        if np.ndim(version) != 0 or not np.issubdtype(np.asarray(version).dtype, np.integer):
            raise _not_container(path, "its attribute format_version is not one integer")
        version = int(version)
        if version != FORMAT_VERSION:
            raise _error(path, f'"{path}" is a container of format version {version}, which this waveform_extract '
                               f"does not know: it reads format version {FORMAT_VERSION} (a newer waveform_extract "
                               f"may read it)", str(version))
        self.format_version = version
        images = f.get(_IMAGES)
        h5py = _h5py()
        if not isinstance(images, h5py.Dataset):
            raise _damaged(path, "no dataset /images")
        if images.dtype != np.dtype("<f4") or images.ndim != 3:
            raise _damaged(path, "/images is not a three-dimensional float32 dataset")
        self.pages, self.total_rows, self.cols = (int(d) for d in images.shape)
        if not _stores(images, self.pages * self.total_rows * self.cols * 4):
            raise _damaged(path, "/images claims more pixels than it stores")
        try:
            names = attrs[_LAYOUT["channel_names"]]
            self.channel_names = [_text(n) for n in np.asarray(names).ravel()]
            resolution = np.asarray(attrs[_LAYOUT["resolution"]], dtype=np.float64)
            self.recording_name = _text(attrs[_LAYOUT["recording_name"]])
        except (KeyError, TypeError, ValueError) as e:
            raise _damaged(path, f"its attributes channel_names, resolution and recording_name are not all there "
                                 f"({e})") from None
        if len(self.channel_names) != self.pages:
            raise _damaged(path, f"{len(self.channel_names)} channel names for {self.pages} pages")
        if resolution.shape != (2,):
            raise _damaged(path, "its attribute resolution is not two numbers")
        self.resolution = (float(resolution[0]), float(resolution[1]))
        well_id, population = _member("wells", _LAYOUT["well_id"]), _member("wells", _LAYOUT["population"])
        self.well_ids = _strings(path, f.get(well_id), "/" + well_id)
        self.populations = _strings(path, f.get(population), "/" + population)
        if len(self.well_ids) != len(self.populations):
            raise _damaged(path, f"{len(self.well_ids)} well ids but {len(self.populations)} populations")

    def count(self, f):
        """The events the container holds: the length of /events/event_index."""
        ds = f.get(_member("events", "event_index"))
        if not isinstance(ds, _h5py().Dataset) or ds.ndim != 1:
            raise _damaged(self.path, "/events/event_index is not a one-dimensional column")
        return ds.shape[0]

    def read_table(self, f):
        """The columns of /events, checked against each other and /images."""
        h5py = _h5py()
        columns, n = {}, None
        for name, dtype in _COLUMNS:
            ds = f.get(_member("events", name))
            if not isinstance(ds, h5py.Dataset) or ds.ndim != 1 or ds.dtype != np.dtype(dtype):
                raise _damaged(self.path, f"/events/{name} is not a one-dimensional {np.dtype(dtype).name} column")
            if n is not None and ds.shape[0] != n:
                raise _damaged(self.path, f"/events/{name} has {ds.shape[0]} entries, not {n} as /events/event_index")
            n = ds.shape[0]
            if not _stores(ds, n * ds.dtype.itemsize):
                raise _damaged(self.path, f"/events/{name} claims {n} entries but does not store them")
            columns[name] = ds[()] if n else np.empty(0, dtype)
        ds = f.get(_member("events", _CHECKSUM))
        if ds is not None:  # containers written before checksums were stored have none
            if not isinstance(ds, h5py.Dataset) or ds.ndim != 1 or ds.dtype != np.dtype(_CHECKSUM_DTYPE):
                raise _damaged(self.path, f"/events/{_CHECKSUM} is not a one-dimensional "
                                          f"{np.dtype(_CHECKSUM_DTYPE).name} column")
            if ds.shape[0] != n:
                raise _damaged(self.path, f"/events/{_CHECKSUM} has {ds.shape[0]} entries, not {n} as "
                                          f"/events/event_index")
            if not _stores(ds, n * ds.dtype.itemsize):
                raise _damaged(self.path, f"/events/{_CHECKSUM} claims {n} entries but does not store them")
            columns[_CHECKSUM] = ds[()] if n else np.empty(0, _CHECKSUM_DTYPE)
        start, rows, well = columns["row_start"], columns["rows"], columns["well"]
        outside = (start > self.total_rows) | (rows > self.total_rows - np.minimum(start, self.total_rows))
        if outside.any():
            k = int(np.argmax(outside))
            raise _damaged(self.path, f"event {int(columns['event_index'][k])} lies beyond the {self.total_rows} "
                                      f"rows of /images")
        bad = (well < -1) | (well >= len(self.well_ids))
        if bad.any():
            k = int(np.argmax(bad))
            raise _damaged(self.path, f"event {int(columns['event_index'][k])} names well {int(well[k])} of "
                                      f"{len(self.well_ids)}")
        return columns


class _Shared:
    """What the views of one folder share: the files, their tables joined,
    and the open files of this process."""

    def __init__(self, paths, verify):
        self.paths = paths
        self.verify = verify
        self.files = [None] * len(paths)  # _File, read when first needed
        self.table = None
        self.handles, self.pid = {}, os.getpid()
        self.info(0)  # the first file is checked at once: its attributes are the folder's

    def __getstate__(self):
        state = dict(self.__dict__)
        state["handles"] = {}  # open files stay in their process
        return state

    def handle(self, n):
        """(h5py.File, the DatasetID of /images) of file n, opened in this process."""
        if self.pid != os.getpid():
            # Inherited through a fork: the parent's files are not used here.
            self.handles, self.pid = {}, os.getpid()
        h = self.handles.get(n)
        if h is None:
            if len(self.handles) >= _OPEN_FILES:
                oldest = next(iter(self.handles))
                self.handles.pop(oldest)[0].close()
            path = self.paths[n]
            what = _what_it_is(path)
            if what is not None:
                raise _not_container(path, what)
            h5py = _h5py()
            try:
                # The library's own file locking, as h5py.File(path) elsewhere
                # in the same process asks for it: two openings of one file
                # in a process must agree on it.
                f = h5py.File(path, "r")
            except OSError as e:
                # A file cut short is named as such, as the tools name it.
                cut = re.search(r"truncated file: eof = (\d+).*stored_eof = (\d+)", str(e))
                if cut:
                    raise _not_container(path, f"it is cut short: the file has {cut.group(1)} bytes of the "
                                               f"{cut.group(2)} that its HDF5 superblock declares") from None
                raise _not_container(path, f"it is an HDF5 file that h5py cannot open ({e})") from None
            images = f.get(_IMAGES)
            h = self.handles[n] = (f, images.id if isinstance(images, h5py.Dataset) else None)
        return h

    def info(self, n):
        if self.files[n] is None:
            f, _ = self.handle(n)
            info = _File(self.paths[n], f)
            if n > 0:
                first = self.files[0]
                if (info.recording_name, info.channel_names, info.cols) != \
                        (first.recording_name, first.channel_names, first.cols):
                    raise _error(info.path, f'"{info.path}" holds events of another recording than "{first.path}" '
                                            f"(recording name, channel names or columns differ): read the "
                                            f"containers of one recording at a time")
            self.files[n] = info
        return self.files[n]

    def forget(self, n, keep):
        """Closes file n unless it is in `keep`."""
        if n not in keep and n in self.handles:
            self.handles.pop(n)[0].close()

    def close(self):
        handles, self.handles = self.handles, {}
        if self.pid == os.getpid():
            for f, _ in handles.values():
                f.close()

    def build(self):
        """The joined table, built once: the files' event tables one after
        the other, written straight into the table (no second copy)."""
        if self.table is not None:
            return self.table
        # Files that were not open before are closed again once read: an open
        # HDF5 file takes about half a megabyte, and a folder may hold
        # thousands. Reading images opens them again, as needed.
        was_open = set(self.handles)
        counts = []
        for n in range(len(self.paths)):
            counts.append(self.info(n).count(self.handle(n)[0]))
            self.forget(n, was_open)
        self.starts = np.concatenate([[0], np.cumsum(counts, dtype=np.int64)])
        total = int(self.starts[-1])
        table = _table_of(TABLE_DTYPE, total)  # np.empty(total, TABLE_DTYPE), without its slow fill
        self.row_start = np.empty(total, np.uint64)
        # The CRC-32 of each event's pixels; events of containers without
        # checksums are marked in `checked` as having none.
        self.checksum = np.zeros(total, np.uint32)
        self.checked = np.zeros(total, np.bool_)
        self.code = np.empty(total, np.int32)  # the event's well, numbered for the folder; -1 for none
        wells, code_of = [], {}  # (well id, population) once for the folder
        for n, path in enumerate(self.paths):
            info = self.files[n]
            a, b = int(self.starts[n]), int(self.starts[n + 1])
            columns = info.read_table(self.handle(n)[0])
            self.forget(n, was_open)
            index = columns["event_index"]
            if len(index) > 1 and not (index[1:] > index[:-1]).all():
                # Stored by position: an event id that recurs keeps the
                # position of its first entry and the event index of its last.
                order = np.lexsort((columns["position"], index))
                columns = {name: column[order] for name, column in columns.items()}
            for name in ("event_id", "event_index", "position", "rows"):
                table[name][a:b] = columns[name]
            self.row_start[a:b] = columns["row_start"]
            if _CHECKSUM in columns:
                self.checksum[a:b] = columns[_CHECKSUM]
                self.checked[a:b] = True
            local = np.empty(len(info.well_ids) + 1, np.int32)
            for w, key in enumerate(zip(info.well_ids, info.populations)):
                local[w] = code_of.setdefault(key, len(code_of))
                if local[w] == len(wells):
                    wells.append(key)
            local[-1] = -1  # well -1 (the last entry): no well
            self.code[a:b] = local[columns["well"]]
            # One str object per well and file, shared by their events.
            table["well_id"][a:b] = np.array(info.well_ids + [None], dtype=object)[columns["well"]]
            table["population"][a:b] = np.array(info.populations + [None], dtype=object)[columns["well"]]
            table["file"][a:b] = path
        table.setflags(write=False)
        self.wells = wells
        self.table = table
        return table

    def read(self, row):
        """The image of row `row` of the joined table."""
        n = int(np.searchsorted(self.starts, row, side="right")) - 1
        info = self.files[n]
        _, images = self.handle(n)
        if images is None:
            raise _damaged(info.path, "no dataset /images")
        out = np.empty((info.pages, int(self.table["rows"][row]), info.cols), np.float32)
        if out.size:
            space = images.get_space()
            space.select_hyperslab((0, int(self.row_start[row]), 0), out.shape)
            images.read(_h5py().h5s.create_simple(out.shape), space, out)
        if self.verify and self.checked[row]:
            _verify(info.path, out, int(self.checksum[row]), self.table[row])
        return out


def _verify(path, image, checksum, record):
    """Raises FormatError naming the container and the event when the
    image's pixels (float32, little-endian, in array order) do not match
    their CRC-32."""
    if zlib.crc32(np.ascontiguousarray(image, "<f4")) != checksum:
        raise _damaged(path, f"the pixels of event {int(record['event_index'])} (event id {int(record['event_id'])}) "
                             f"do not match their checksum")


class Containers(_Events):
    """The containers of a folder (or one container) that waveform-extract
    wrote with OUTPUT=hdf5, as one dataset of events: Containers(path).

    len() and iteration (images) follow the table's order: by event index
    (the containers by block, each sorted by event index). c[i] and c.image(i) give the
    image of the table's i-th event, c.image(event_index=...) and
    c.image(event_id=...) by the event's names; table is the event table.
    Usable in a with statement, which closes the files.

    Every image read is checked against the CRC-32 that the container
    stores beside it: a mismatch raises FormatError naming the container
    and the event (containers written before checksums were stored are read
    unchecked). verify=False reads without checking.
    """

    def __init__(self, path, *, verify=True):
        paths = find_containers(path)
        for p in paths:
            what = _what_it_is(p)
            if what is not None:
                raise _not_container(p, what)
        self._shared = _Shared(paths, bool(verify))
        self._rows = None  # None: every event; else the rows of the joined table, in order
        self._closed = False
        self._lookup = {}
        self._path = path

    def measure(self, populations=None, wells=None, *, threads=1, pixel_height=None):
        """Every chosen event measured, as waveform-measure measures it
        (each image checked against its checksum): a Measurements table (a
        NumPy structured array, with to_frame() and to_anndata()).
        populations and wells choose events; threads measure in parallel;
        pixel_height (µm) adds area_um2. Of the whole containers, not of a
        view: choose with populations= and wells=."""
        if self._rows is not None:
            raise ValueError("measure() measures the whole containers: choose with populations= and wells=")
        # The compiled reader opens the files without the library's file
        # locks, through the containers' module, whose HDF5 library is a
        # copy of its own: it shares no open file with h5py's. Were it the
        # same library, two openings of one file in a process would have to
        # agree on the locks; this object's own files are closed first so
        # that either way works (they open again when next read).
        self._open().close()
        from ._measure import measure
        return measure("containers", self._path, "", populations, wells, threads, pixel_height)

    @classmethod
    def _view(cls, parent, rows):
        view = cls.__new__(cls)
        view._shared, view._rows, view._closed, view._lookup = parent._shared, rows, False, {}
        return view

    def _open(self):
        if self._closed:
            raise ValueError("the containers are closed")
        return self._shared

    def _table_rows(self):
        """The rows of the joined table that this view holds, as an array."""
        s = self._open()
        s.build()
        return np.arange(len(s.table)) if self._rows is None else self._rows

    def _count(self):
        s = self._open()
        return len(s.build()) if self._rows is None else len(self._rows)

    # ------------------------------------------------------------ attributes
    @property
    def paths(self):
        """The container files, in block order."""
        return list(self._open().paths)

    @property
    def channel_names(self):
        """Image channel names in page order; page 0 is the light-loss channel."""
        return list(self._open().info(0).channel_names)

    @property
    def resolution(self):
        """(XResolution, YResolution) of the pages."""
        return self._open().info(0).resolution

    @property
    def recording_name(self):
        """The recording's name, as its metadata holds it."""
        return self._open().info(0).recording_name

    @property
    def format_version(self):
        return self._open().info(0).format_version

    @property
    def closed(self):
        return self._closed

    @property
    def table(self):
        """The event table: a read-only NumPy structured array, one row per
        event in this object's order, with the fields event_id, event_index,
        position, rows, well_id and population (None when no well lists the
        event) and file (the container's path)."""
        s = self._open()
        table = s.build()
        if self._rows is None:
            return table
        out = table[self._rows]
        out.setflags(write=False)
        return out

    def __len__(self):
        return self._count()

    # ---------------------------------------------------------------- images
    def _row_of(self, i):
        i = _integer(i, "an event's place")
        n = self._count()
        if not -n <= i < n:
            raise IndexError(f"event {i} is outside these containers' {n} events")
        i %= n
        return i if self._rows is None else int(self._rows[i])

    def _find(self, field, value):
        value = _integer(value, "an event id" if field == "event_id" else "an event index")
        keys = self._lookup.get(field)
        if keys is None:
            rows = self._table_rows()
            values = self._shared.table[field][rows]
            order = np.argsort(values, kind="stable")
            keys = self._lookup[field] = (values[order], rows[order])
        values, rows = keys
        k = int(np.searchsorted(values, value)) if 0 <= value < 2**64 else len(values)
        if k == len(values) or int(values[k]) != value:
            name = "event id" if field == "event_id" else "event index"
            raise KeyError(f"no event of these containers has {name} {value}")
        return int(rows[k])

    def _pick(self, i, event_id, event_index):
        if (i is not None) + (event_id is not None) + (event_index is not None) != 1:
            raise TypeError("image() takes exactly one of an event's place, event_id= and event_index=")
        if i is not None:
            return self._row_of(i)
        if event_id is not None:
            return self._find("event_id", event_id)
        return self._find("event_index", event_index)

    def image(self, i=None, *, event_id=None, event_index=None):
        """The image of one event, float32 (pages, rows, columns), bit for bit
        its TIFF pages: the i-th event of the table (negative counts from
        the end; IndexError outside), or the event of event_id= or
        event_index= (KeyError when none of these containers holds it)."""
        return self._shared.read(self._pick(i, event_id, event_index))

    def _read_row(self, row):
        return self._open().read(row)

    def images(self, selection):
        """The images of many events, in the order asked for: a slice,
        range, list or NumPy integer array of places in the table, or a
        boolean mask over it. Every place is checked at once; the images
        are read as the result (an Images sequence) is iterated or indexed,
        one at a time, so memory stays bounded however many are chosen
        (list() of it makes a list)."""
        return Images(self._read_row, self._table_rows()[self._places(selection)])

    def __getitem__(self, key):
        if isinstance(key, (slice, list, range)) or (isinstance(key, np.ndarray) and key.ndim > 0):
            return self.images(key)
        return self.image(key)

    def __iter__(self):
        s = self._open()
        for row in self._table_rows().tolist():
            yield s.read(row)

    # ----------------------------------------------------------------- views
    # population(names), populations, wells and wells(ids), table_frame(),
    # gallery() and the notebook display come from _Events, over these:
    def _labels(self):
        s = self._open()
        s.build()
        return s.wells

    def _codes(self):
        return self._open().code[self._table_rows()]

    def _indexes(self):
        return self._open().table["event_index"][self._table_rows()]

    def _image_at(self, k):
        return self._open().read(int(self._table_rows()[k]))

    def _subset(self, places):
        return Containers._view(self, self._table_rows()[places])

    def _what(self):
        return "these containers"

    def _aspect(self):
        x, y = self.resolution
        return y / x if x > 0 and y > 0 else 1.0

    def _facts(self):
        s = self._open()
        return [("recording", self.recording_name), ("files", len(s.paths)), *self._summary()]

    # ----------------------------------------------------- Dask and PyTorch
    def to_dask_bag(self, partition_size=1000):
        """A dask.bag of (record, image), record a dict of the event's row of
        the table, in the table's order: partitions of at most
        `partition_size` events (default 1000), each a run of events of one
        container, so that the events of one container are spread over
        many workers. The containers are opened in the processes that
        compute the partitions."""
        try:
            import dask
            import dask.bag
        except ImportError as e:
            raise ImportError("Containers.to_dask_bag() needs Dask, which is not installed for this Python: "
                              "install it (Debian: sudo apt-get install python3-dask; pip install dask)") from e
        partition_size = _integer(partition_size, "partition_size")
        if partition_size < 1:
            raise ValueError(f"partition_size must be at least 1 event, not {partition_size}")
        s = self._open()
        parts = []
        for n, mine in self._partitions(partition_size):
            checksums = s.checksum[mine] if s.verify and s.checked[mine].all() else None
            parts.append(dask.delayed(_partition, pure=True)(
                s.paths[n], s.table[mine], s.row_start[mine], s.files[n].pages, s.files[n].cols, checksums))
        if not parts:
            return dask.bag.from_sequence([], npartitions=1)
        return dask.bag.from_delayed(parts)

    def _partitions(self, size):
        """(file number, rows of the joined table) per partition: the rows of
        this view in each file, in runs of at most `size`."""
        s = self._open()
        rows = self._table_rows()
        files = np.searchsorted(s.starts, rows, side="right") - 1
        # The view's rows are in the table's order, so each file's are one run.
        for run in np.split(rows, np.flatnonzero(np.diff(files)) + 1) if len(rows) else []:
            n = int(np.searchsorted(s.starts, run[0], side="right") - 1)
            pieces = -(-len(run) // size)
            for piece in np.array_split(run, pieces):
                yield n, piece

    def torch_dataset(self, transform=None, rows=None):
        """A torch.utils.data.Dataset of these events' images, in the table's
        order: dataset[i] is transform(image) (a float32 NumPy array), or
        torch.from_numpy(image) without a transform. With rows=R each image
        is first brought to R rows (fit_rows: its central rows, or zero rows
        added below), so that PyTorch's default collate stacks a batch of
        events of unequal height. The containers are opened in each
        DataLoader worker process."""
        from ._torch import ContainerDataset  # ImportError with its message without torch
        if rows is not None:
            rows = _integer(rows, "rows")
            if rows < 0:
                raise ValueError(f"rows must not be negative, not {rows}")
        return ContainerDataset(self, transform, rows)

    # --------------------------------------------------------------- closing
    def close(self):
        """Closes the files; afterwards the methods raise ValueError."""
        if not self._closed:
            self._closed = True
            self._shared.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        if self._closed:
            return "<waveform_extract.Containers (closed)>"
        s = self._shared
        where = s.paths[0] if len(s.paths) == 1 else os.path.dirname(s.paths[0]) or "."
        view = "" if self._rows is None else " (a view)"
        return f"<waveform_extract.Containers {where!r}, {len(s.paths)} files, {len(self)} events{view}>"


def _partition(path, records, row_start, pages, cols, checksums=None):
    """One container's part of a Dask bag: (record, image) per event, read
    one after another in the process that computes it, each checked against
    its checksum when `checksums` are given."""
    h5py = _h5py()
    fields = records.dtype.names
    with h5py.File(path, "r") as f:
        images = f[_IMAGES].id
        for k, (record, start) in enumerate(zip(records.tolist(), row_start.tolist())):
            item = dict(zip(fields, record))
            out = np.empty((pages, item["rows"], cols), np.float32)
            if out.size:
                space = images.get_space()
                space.select_hyperslab((0, start, 0), out.shape)
                images.read(h5py.h5s.create_simple(out.shape), space, out)
            if checksums is not None:
                _verify(path, out, int(checksums[k]), item)
            yield item, out


Containers.__module__ = "waveform_extract"
