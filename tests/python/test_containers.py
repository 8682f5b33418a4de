"""Containers (OUTPUT=hdf5) read back with h5py: the images against the TIFF
files bit for bit, the event table and wells against the recording, the
attributes, the storage of each COMPRESSION; and the same containers read
through waveform_extract.Containers.

Run by ctest with the environment of test_waveform_extract.py.
"""
import errno
import json
import os
import pickle
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import h5py
import numpy as np
import tifffile

import test_waveform_extract as base
import waveform_extract as wx

EXTRACT = os.environ["WFX_EXTRACT"]
MAKE_RECORDING = os.environ["WFX_MAKE_RECORDING"]
INFO = os.environ["WFX_INFO"]
CONTACT_SHEET = os.environ["WFX_CONTACT_SHEET"]
REPORT = os.environ["WFX_REPORT"]

SMALL = ["--channels", "4", "--image-channels", "3", "--window", "64", "--band", "4:20", "--windows", "4:8"]


def extract(recording, images, output_lines="", num_events=10**6):
    props = images + ".properties"
    with open(props, "w") as f:
        f.write(f"KPX_FILE={recording}\nIMAGE_DIR={images}\nNUM_EVENTS={num_events}\n{output_lines}")
    os.makedirs(images, exist_ok=True)  # sort mode writes into an existing folder
    out = subprocess.run([EXTRACT, "--propertiesFile", props], check=True, capture_output=True, text=True)
    assert out.stdout.splitlines()[-1] == "Extraction script completed", out.stdout
    return out.stdout


def safe(part):
    return part.replace("/", "_").replace("\\", "_")


class Containers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-containers-")
        cls.recording = os.path.join(cls.dir, "rec.wfm")
        # A recording name with a slash: it is made safe in the file names.
        subprocess.run([MAKE_RECORDING, "--events", "90", "--seed", "11", *SMALL, "--name", "lab/run 7",
                        "--output", cls.recording], check=True, capture_output=True)
        cls.rec = wx.Recording(cls.recording)
        cls.tiffs = os.path.join(cls.dir, "tiffs")
        extract(cls.recording, cls.tiffs)
        cls.containers = {}
        for compression in ("none", "deflate"):
            folder = os.path.join(cls.dir, compression)
            extract(cls.recording, folder, f"OUTPUT=hdf5\nCOMPRESSION={compression}\n")
            cls.containers[compression] = folder

    @classmethod
    def tearDownClass(cls):
        cls.rec.close()
        shutil.rmtree(cls.dir)

    def tiff_files(self):
        """{event index: file name} of the TIFF run."""
        found = {}
        for _, _, names in os.walk(self.tiffs):
            for name in names:
                found[int(re.search(r"_(\d+)\.tiff$", name).group(1))] = name
        return found

    def open(self, compression):
        names = os.listdir(self.containers[compression])
        self.assertEqual(names, ["lab_run 7_00000000.h5"])
        return h5py.File(os.path.join(self.containers[compression], names[0]), "r")

    def test_images_are_the_tiff_pages_bit_for_bit(self):
        tiffs = self.tiff_files()
        for compression in self.containers:
            with self.subTest(compression), self.open(compression) as f:
                events, images = f["events"], f["images"]
                self.assertEqual(images.dtype, np.float32)
                self.assertEqual(len(events["event_index"]), len(tiffs))
                for k, index in enumerate(events["event_index"][:]):
                    start, rows = int(events["row_start"][k]), int(events["rows"][k])
                    got = images[:, start:start + rows, :]
                    path = next(os.path.join(d, n) for d, _, ns in os.walk(self.tiffs) for n in ns
                                if n == tiffs[int(index)])
                    want = tifffile.imread(path)
                    self.assertEqual(got.shape, want.shape, index)
                    self.assertEqual(got.tobytes(), want.astype(np.float32).tobytes(), index)
                # The events lie end to end, in order.
                row_start, rows = events["row_start"][:], events["rows"][:]
                self.assertEqual(row_start[0], 0)
                np.testing.assert_array_equal(row_start[1:], np.cumsum(rows)[:-1])
                self.assertEqual(images.shape[1], int(rows.sum()))

    def test_event_table_and_wells_are_the_recordings(self):
        rec = self.rec
        tiffs = self.tiff_files()
        with self.open("none") as f:
            ev = f["events"]
            positions = ev["position"][:]
            np.testing.assert_array_equal(positions, np.arange(rec.num_events))
            np.testing.assert_array_equal(ev["event_id"][:], rec.event_ids[positions])
            np.testing.assert_array_equal(ev["event_index"][:], rec.event_indexes[positions])
            self.assertEqual((ev["event_id"].dtype, ev["event_index"].dtype, ev["position"].dtype, ev["row_start"].dtype,
                              ev["rows"].dtype, ev["well"].dtype),
                             (np.uint64, np.uint64, np.int64, np.uint64, np.uint32, np.int32))
            well_ids = list(f["wells/well_id"].asstr()[:])
            populations = list(f["wells/population"].asstr()[:])
            self.assertEqual(well_ids, [w[0] for w in rec.wells])
            self.assertEqual(populations, [w[1] for w in rec.wells])
            # The well of an event is the one whose information names its TIFF file.
            wells = ev["well"][:]
            self.assertTrue((wells >= 0).any())
            for k, index in enumerate(ev["event_index"][:]):
                w = wells[k]
                middle = "" if w < 0 else f"{safe(well_ids[w])}_{safe(populations[w])}_"
                self.assertEqual(tiffs[int(index)], f"lab_run 7_{middle}{index:08d}.tiff")
            self.assertEqual(list(f.attrs["channel_names"]), rec.channel_names)
            np.testing.assert_array_equal(f.attrs["resolution"], np.array(rec.resolution, dtype=np.float64))
            self.assertEqual(f.attrs["recording_name"], "lab/run 7")
            self.assertEqual(f.attrs["software"], "NOLU")
            self.assertEqual(f.attrs["format_version"], 1)

    def test_storage_of_each_compression(self):
        with self.open("none") as plain, self.open("deflate") as packed:
            a, b = plain["images"], packed["images"]
            self.assertEqual(a.chunks[0], a.shape[0])
            self.assertEqual(a.chunks[2], a.shape[2])
            self.assertIsNone(a.compression)
            self.assertFalse(a.shuffle)
            self.assertEqual(b.compression, "gzip")
            self.assertTrue(b.shuffle)
            self.assertEqual(a[...].tobytes(), b[...].tobytes())


    def test_a_choice_of_population_holds_only_its_events(self):
        population = self.rec.wells[0][1]
        keys = f"POPULATIONS={population}\n"
        folder = os.path.join(self.dir, "chosen-containers")
        tiffs = os.path.join(self.dir, "chosen-tiffs")
        container_lines = extract(self.recording, folder, "OUTPUT=hdf5\n" + keys)
        tiff_lines = extract(self.recording, tiffs, keys)
        self.assertEqual(container_lines, tiff_lines)
        chosen = sorted(int(re.search(r"_(\d+)\.tiff$", n).group(1)) for _, _, ns in os.walk(tiffs) for n in ns)
        self.assertTrue(0 < len(chosen) < self.rec.num_events)
        with h5py.File(os.path.join(folder, "lab_run 7_00000000.h5"), "r") as f, self.open("none") as every:
            ev, populations = f["events"], list(f["wells/population"].asstr()[:])
            self.assertEqual([int(i) for i in ev["event_index"][:]], chosen)
            self.assertEqual({populations[w] for w in ev["well"][:]}, {population})
            # Each chosen event's rows are those of the same event in the
            # container of every event.
            all_positions = list(every["events/position"][:])
            for k, position in enumerate(ev["position"][:]):
                j = all_positions.index(position)
                start, rows = int(ev["row_start"][k]), int(ev["rows"][k])
                other = int(every["events/row_start"][j])
                self.assertEqual(rows, int(every["events/rows"][j]))
                self.assertEqual(f["images"][:, start:start + rows, :].tobytes(),
                                 every["images"][:, other:other + rows, :].tobytes())


def installed(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


def same(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# A handmade recording over three blocks of event indexes (a small payload
# per event, thousands of empty entries between): ids 10 .. 16 take the
# positions 0 .. 6, but id 10 recurs at index 10002, so it lies in the
# second block with position 0. Well A01 (P) lists 0 (replaced), 1, 3 and
# 10002; B01 (Q) lists 4 and 10000; 15 and 16 are in no well; index 2 is
# an empty entry.
EMPTY = (99, b"")


def three_blocks(path):
    entries = [(10, base.u16_rows(base.varied(1))), (11, base.u16_rows(base.varied(2))), EMPTY,
               (12, base.u16_rows(base.varied(3))), (13, base.u16_rows(base.varied(4)))]
    entries += [EMPTY] * (10000 - len(entries))
    entries += [(14, base.u16_rows(base.varied(5))), (15, base.u16_rows(base.varied(6))),
                (10, base.u16_rows(base.varied(7)))]
    entries += [EMPTY] * (20004 - len(entries))
    entries += [(16, base.u16_rows(base.varied(8)))]
    base.handmade_recording(path, entries, [
        {"wellId": "A01", "populationName": "P", "events": [0, 1, 3, 10002]},
        {"wellId": "B01", "populationName": "Q", "events": [4, 10000]},
    ])


class ContainersOfSeveralBlocks(unittest.TestCase):
    """waveform_extract.Containers over the containers of several blocks,
    against Recording and the TIFF run."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-containers-")
        cls.recording = os.path.join(cls.dir, "hand.wfm")
        three_blocks(cls.recording)
        cls.rec = wx.Recording(cls.recording)
        cls.folder = os.path.join(cls.dir, "containers")
        extract(cls.recording, cls.folder, "OUTPUT=hdf5\n")
        cls.tiffs = os.path.join(cls.dir, "tiffs")
        extract(cls.recording, cls.tiffs, "IS_SORT=True\n")
        cls.c = wx.Containers(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.rec.close()
        shutil.rmtree(cls.dir)

    def test_every_event_is_the_recordings_and_the_tiffs(self):
        c, rec = self.c, self.rec
        self.assertEqual([os.path.basename(p) for p in c.paths],
                         ["hand_00000000.h5", "hand_00010000.h5", "hand_00020000.h5"])
        self.assertEqual(len(c), len(rec))
        tiffs = base.tiffs_by_index(self.tiffs)
        images = list(c)
        self.assertEqual(len(images), 7)
        for k, (row, img) in enumerate(zip(c.table, images)):
            index = int(row["event_index"])
            with self.subTest(index=index):
                self.assertTrue(same(img, rec.image(int(row["position"]))))
                self.assertTrue(same(img, base.tiff_pages(tiffs[index]).astype(np.float32)))
                self.assertTrue(same(img, c.image(event_index=index)))
                self.assertTrue(same(img, c.image(event_id=int(row["event_id"]))))
                self.assertTrue(same(img, c[k]))
                self.assertTrue(same(img, c[k - len(c)]))

    def test_the_table_is_the_recordings(self):
        c, rec = self.c, self.rec
        table = c.table
        self.assertEqual(table.dtype.names, ("event_id", "event_index", "position", "rows", "well_id", "population",
                                             "file"))
        # By event index: id 10 (position 0, stored first in its container)
        # has the event index of its last entry.
        self.assertEqual(table["position"].tolist(), [1, 2, 3, 4, 5, 0, 6])
        self.assertEqual(table["event_index"].tolist(), [1, 3, 4, 10000, 10001, 10002, 20004])
        with h5py.File(os.path.join(self.folder, "hand_00010000.h5"), "r") as f:
            self.assertEqual(f["events/position"][:].tolist(), [0, 4, 5])  # stored by position
        np.testing.assert_array_equal(table["event_id"], rec.event_ids[table["position"]])
        np.testing.assert_array_equal(table["event_index"], rec.event_indexes[table["position"]])
        self.assertEqual(table["rows"].tolist(), [img.shape[1] for img in c])
        well_of = {}
        for well_id, population, positions in rec.wells:
            for p in positions.tolist():
                well_of[p] = (well_id, population)
        self.assertEqual([(w, p) for w, p in zip(table["well_id"], table["population"])],
                         [well_of.get(int(p), (None, None)) for p in table["position"]])
        self.assertEqual([os.path.basename(f) for f in table["file"]],
                         ["hand_00000000.h5"] * 3 + ["hand_00010000.h5"] * 3 + ["hand_00020000.h5"])
        self.assertFalse(table.flags.writeable)
        self.assertEqual((c.channel_names, c.resolution, c.recording_name, c.format_version),
                         (rec.channel_names, rec.resolution, "hand", 1))

    def test_views_are_the_runs_with_populations_and_wells(self):
        for keys, view in (("POPULATIONS=P\n", self.c.population("P")), ("WELLS=B01\n", self.c.wells("B01")),
                           ("WELLS=A01,B01\n", self.c.wells(["A01", "B01"])),
                           ("POPULATIONS=Q\nWELLS=B01\n", self.c.wells(["B01"]).population("Q"))):
            with self.subTest(keys):
                folder = os.path.join(self.dir, "chosen-" + re.sub(r"\W", "_", keys))
                extract(self.recording, folder, "IS_SORT=True\n" + keys)
                chosen = base.tiffs_by_index(folder)
                self.assertEqual(sorted(view.table["event_index"].tolist()), sorted(chosen))
                self.assertEqual(len(view), len(chosen))
                for k, index in enumerate(view.table["event_index"].tolist()):
                    self.assertTrue(same(view[k], base.tiff_pages(chosen[index]).astype(np.float32)))
                    self.assertTrue(same(view.image(event_index=index), view[k]))
        # A view keeps the order of the containers, and knows only its events.
        p = self.c.population("P")
        self.assertEqual(p.table["position"].tolist(), [1, 2, 0])
        with self.assertRaises(KeyError):
            p.image(event_index=4)  # well B01's
        self.assertEqual(len(self.c.wells([])), 0)

    def test_many_events_in_one_call(self):
        c = self.c
        every = list(c)
        for selection, places in ((slice(1, 6, 2), [1, 3, 5]), ([6, 0, 6], [6, 0, 6]), (range(2), [0, 1]),
                                  (np.array([-1, 3], dtype=np.int16), [6, 3]),
                                  (np.array([True, False] * 3 + [True]), [0, 2, 4, 6]), ([], [])):
            with self.subTest(repr(selection)):
                got = c.images(selection)
                self.assertEqual(len(got), len(places))
                self.assertTrue(all(same(a, every[k]) for a, k in zip(got, places)))
                if not isinstance(selection, slice) and not (isinstance(selection, np.ndarray) and
                                                             selection.dtype == np.bool_):
                    self.assertTrue(all(same(a, every[k]) for a, k in zip(c[selection], places)))

    def test_argument_errors(self):
        c = self.c
        cases = [
            ("place past the end", lambda: c[7], IndexError, "event 7 is outside these containers' 7 events"),
            ("place before the start", lambda: c.image(-8), IndexError, "outside"),
            ("a bool", lambda: c[True], TypeError, "bool"),
            ("a float", lambda: c.image(1.0), TypeError, "float"),
            ("two names", lambda: c.image(0, event_id=10), TypeError, "exactly one"),
            ("no name", lambda: c.image(), TypeError, "exactly one"),
            ("unknown event index", lambda: c.image(event_index=2), KeyError, "event index 2"),
            ("huge event index", lambda: c.image(event_index=2**70), KeyError, f"event index {2**70}"),
            ("unknown event id", lambda: c.image(event_id=99), KeyError, "event id 99"),
            ("negative event id", lambda: c.image(event_id=-1), KeyError, "event id -1"),
            ("unknown population", lambda: c.population("R"), KeyError, "population 'R'"),
            ("unknown well", lambda: c.wells(["A01", "C07"]), KeyError, "well id 'C07'"),
            ("places past the end", lambda: c.images([0, 7]), IndexError, "event 7"),
            ("a mask of another length", lambda: c.images(np.array([True])), IndexError, "mask"),
            ("float places", lambda: c.images(np.array([0.5])), TypeError, "integers"),
            ("a text", lambda: c.images("01"), TypeError, "str"),
        ]
        for what, call, error, text in cases:
            with self.subTest(what), self.assertRaises(error) as cm:
                call()
            self.assertIn(text, str(cm.exception))

    def test_open_close_and_workers(self):
        with wx.Containers(self.folder) as c:
            view = c.population("Q")
            self.assertEqual(len(view), 2)
        self.assertTrue(c.closed)
        for call in (lambda: c[0], lambda: len(c), lambda: c.table, lambda: c.channel_names):
            with self.assertRaises(ValueError):
                call()
        c.close()  # twice is fine
        self.assertIn("closed", repr(c))
        # One container given alone.
        one = wx.Containers(os.path.join(self.folder, "hand_00010000.h5"))
        self.assertEqual(one.table["event_index"].tolist(), [10000, 10001, 10002])
        # A fork after reading: the child opens the files itself.
        c = wx.Containers(self.folder)
        first = c[0]
        pid = os.fork()
        if pid == 0:
            code = 0 if same(c[0], first) and same(c[6], self.c[6]) else 1
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertTrue(same(c[0], first))
        # Pickled, as a process started afresh gets it: without open files.
        again = pickle.loads(pickle.dumps(c.population("P")))
        self.assertEqual(again.table["event_index"].tolist(), c.population("P").table["event_index"].tolist())
        self.assertTrue(same(again[2], c.image(event_index=10002)))
        c.close()

    def test_torch_and_dask_are_asked_for_only_when_used(self):
        c = wx.Containers(self.folder)
        blocked = {"torch": None, "torch.utils": None, "torch.utils.data": None, "dask": None, "dask.bag": None,
                   "pandas": None}
        with mock.patch.dict(sys.modules, blocked):
            sys.modules.pop("waveform_extract._torch", None)  # imported anew, without torch
            for call, name in ((c.torch_dataset, "PyTorch"), (c.to_dask_bag, "Dask"), (c.table_frame, "pandas")):
                with self.subTest(name), self.assertRaises(ImportError) as cm:
                    call()
                self.assertIn(name, str(cm.exception))


@unittest.skipUnless(installed("dask"), "Dask is not installed (python3-dask)")
class ContainersDask(unittest.TestCase):
    def test_one_partition_per_container_of_records_and_images(self):
        with tempfile.TemporaryDirectory(prefix="wfx-containers-") as top:
            recording = os.path.join(top, "hand.wfm")
            three_blocks(recording)
            extract(recording, os.path.join(top, "c"), "OUTPUT=hdf5\n")
            c = wx.Containers(os.path.join(top, "c"))
            for view, partitions in ((c, 3), (c.population("P"), 2)):
                bag = view.to_dask_bag()
                self.assertEqual(bag.npartitions, partitions)
                items = bag.compute(scheduler="sync")
                self.assertEqual([r["event_index"] for r, _ in items], view.table["event_index"].tolist())
                self.assertEqual([r["population"] for r, _ in items], view.table["population"].tolist())
                self.assertTrue(all(same(img, view[k]) for k, (_, img) in enumerate(items)))


@unittest.skipUnless(installed("torch"), "PyTorch is not installed (torch)")
class ContainersTorch(unittest.TestCase):
    def test_dataset_in_worker_processes(self):
        import torch
        with tempfile.TemporaryDirectory(prefix="wfx-containers-") as top:
            recording = os.path.join(top, "hand.wfm")
            three_blocks(recording)
            extract(recording, os.path.join(top, "c"), "OUTPUT=hdf5\n")
            c = wx.Containers(os.path.join(top, "c"))
            c.table  # read before the workers fork
            dataset = c.torch_dataset()
            self.assertEqual(len(dataset), 7)
            loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=2)
            for k, tensor in enumerate(loader):
                self.assertTrue(same(tensor.numpy(), c[k]))
            doubled = c.torch_dataset(transform=lambda img: img * 2)
            self.assertTrue(same(doubled[3], c[3] * 2))


class NotContainers(unittest.TestCase):
    """What is not a container, or not one of this layout, said alike by
    Containers, waveform-info (formats/container.h) and, for a container
    given as a recording, by Recording and waveform-extract."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-not-containers-")
        cls.recording = os.path.join(cls.dir, "rec.wfm")
        base.make_recording(cls.recording, events=12)
        cls.good = os.path.join(cls.dir, "good")
        extract(cls.recording, cls.good, "OUTPUT=hdf5\n")
        (cls.container,) = [os.path.join(cls.good, n) for n in os.listdir(cls.good)]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def altered(self, name, change):
        """A copy of the good container, changed by change(h5py file)."""
        path = os.path.join(self.dir, name + ".h5")
        shutil.copyfile(self.container, path)
        with h5py.File(path, "r+") as f:
            change(f)
        return path

    def replace(self, f, name, data=None, **create):
        del f[name]
        f.create_dataset(name, data=data, **create)

    def test_what_is_not_a_container_says_what_it_is(self):
        text = os.path.join(self.dir, "notes.h5")
        with open(text, "w") as f:
            f.write("not a container\n")
        other = os.path.join(self.dir, "other.h5")
        with h5py.File(other, "w") as f:
            f["x"] = np.arange(3)
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        cut = os.path.join(self.dir, "cut.h5")
        shutil.copyfile(self.container, cut)
        os.truncate(cut, os.path.getsize(cut) // 2)
        n = len(wx.Containers(self.good))
        cases = [
            ("a recording", self.recording, "it is a waveform recording"),
            ("a text file", text, "it is not an HDF5 file"),
            ("another HDF5 file", other, "it is an HDF5 file without the attribute format_version"),
            ("a container cut short", cut, f"it is cut short: the file has {os.path.getsize(cut)} bytes of the "
                                           f"{os.path.getsize(self.container)} that its HDF5 superblock declares"),
            ("format version 2", self.altered("v2", lambda f: f.attrs.__setitem__("format_version", np.int32(2))),
             "is a container of format version 2, which this"),
            ("a short column", self.altered("short", lambda f: self.replace(f, "events/rows", f["events/rows"][:-1])),
             f"/events/rows has {n - 1} entries, not {n}"),
            ("rows beyond /images",
             self.altered("beyond", lambda f: self.replace(f, "events/row_start",
                                                           f["events/row_start"][:] + np.uint64(10**6))),
             "lies beyond the"),
            ("a well beyond /wells",
             self.altered("well", lambda f: self.replace(f, "events/well", np.full(n, 7, np.int32))),
             "names well 7 of"),
            # An extent of 10^12 entries that stores nothing: refused, not allocated.
            ("a column that stores nothing",
             self.altered("claims", lambda f: self.replace(f, "events/event_id", shape=(10**12,), dtype="<u8")),
             "claims"),
            ("pixels that are not stored",
             self.altered("pixels", lambda f: self.replace(f, "images", shape=(3, 10**9, 17), dtype="<f4",
                                                           chunks=(3, 1024, 17))),
             "/images claims more pixels than it stores"),
            ("a column of another type",
             self.altered("type", lambda f: self.replace(f, "events/position", f["events/position"][:].astype("<i4"))),
             "position"),
        ]
        for what, path, message in cases:
            with self.subTest(what):
                with self.assertRaises(wx.FormatError) as cm:
                    c = wx.Containers(path)
                    c.table
                    c[0]
                e = cm.exception
                self.assertIn(message, str(e))
                self.assertEqual((e.kind, e.values[0]), ("Format", path))
                info = subprocess.run([INFO, path], capture_output=True, text=True)
                if path == self.recording:
                    self.assertEqual(info.returncode, 0)  # a recording, described as one
                    continue
                if path == text:
                    # Not HDF5: read as a recording, which it is not either.
                    self.assertEqual((info.returncode, info.stdout), (1, ""))
                    continue
                self.assertEqual((info.returncode, info.stdout), (1, ""), what)
                self.assertTrue(info.stderr.startswith("waveform-info: Format: "), info.stderr)
                self.assertIn(message, info.stderr)
        for what, path in (("a missing path", os.path.join(self.dir, "missing")), ("an empty folder", empty)):
            with self.subTest(what), self.assertRaises(FileNotFoundError) as cm:
                wx.Containers(path)
            self.assertEqual((cm.exception.errno, cm.exception.filename), (errno.ENOENT, path))

    def test_containers_of_two_recordings_are_refused(self):
        other = os.path.join(self.dir, "other.wfm")
        subprocess.run([MAKE_RECORDING, "--events", "3", *SMALL, "--name", "zz", "--output", other], check=True,
                       capture_output=True)
        mixed = os.path.join(self.dir, "mixed")
        extract(other, mixed, "OUTPUT=hdf5\n")
        shutil.copy(self.container, mixed)
        with self.assertRaises(wx.FormatError) as cm:
            wx.Containers(mixed).table
        self.assertIn("holds events of another recording than", str(cm.exception))
        info = subprocess.run([INFO, mixed], capture_output=True, text=True)
        self.assertEqual(info.returncode, 1)
        self.assertIn("holds events of another recording than", info.stderr)
        # contact-sheet refuses the folder alike; the report, against one of
        # the recordings, calls the other's container damaged, never complete.
        sheet = subprocess.run([CONTACT_SHEET, mixed, os.path.join(self.dir, "mixed.png")], capture_output=True,
                               text=True)
        self.assertEqual(sheet.returncode, 1)
        self.assertIn("holds events of another recording than", sheet.stderr)
        html_path = os.path.join(self.dir, "mixed.html")
        subprocess.run([REPORT, other, "--images", mixed, "--output", html_path], check=True, capture_output=True)
        with open(html_path, encoding="utf-8") as f:
            html = f.read()
        name = os.path.basename(self.container)
        row = re.search(r"<tr><td><code>" + re.escape(name) + r"</code></td>(.*?)</tr>", html).group(1)
        self.assertIn("damaged: is not a container of this recording", row)

    def test_a_container_given_as_a_recording(self):
        message = (f'"{self.container}" is an HDF5 container written by waveform-extract (OUTPUT=hdf5), not a '
                   f'waveform recording: summarise it with waveform-info, read it in Python with '
                   f'waveform_extract.Containers or h5py')
        with self.assertRaises(wx.FormatError) as cm:
            wx.Recording(self.container)
        self.assertEqual((str(cm.exception), cm.exception.values), (message, (self.container,)))
        props = os.path.join(self.dir, "as-recording.properties")
        with open(props, "w") as f:
            f.write(f"KPX_FILE={self.container}\nIMAGE_DIR={self.dir}/out\nNUM_EVENTS=3\n")
        report = subprocess.run([EXTRACT, "--propertiesFile", props], capture_output=True, text=True).stdout
        self.assertEqual(report.splitlines()[-4:],
                         ["Exception in extraction script", "Format", f'("{self.container}")', message])
        # Another HDF5 file is named as such.
        other = os.path.join(self.dir, "plain.h5")
        with h5py.File(other, "w") as f:
            f["x"] = np.arange(3)
        with self.assertRaises(wx.FormatError) as cm:
            wx.Recording(other)
        self.assertTrue(str(cm.exception).startswith(f'"{other}" is an HDF5 file, not a waveform recording'))
        # waveform-info summarises it instead.
        info = json.loads(subprocess.run([INFO, self.container, "--json"], check=True, capture_output=True).stdout)
        self.assertEqual((info["events"], info["format_version"], len(info["files"])), (12, 1, 1))



class DamagedContainers(unittest.TestCase):
    """One table of damage, each made with h5py in a copy of a clean
    container, given to every reader: Containers, waveform-info
    --recording, contact-sheet, waveform-report --images and the
    extraction's rerun. Each refuses it with an error naming the file, or
    gives exactly the clean pixels; info and the report never call a
    damaged container complete, and the rerun leaves a clean container or
    leaves the damaged one alone, saying why."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-damaged-")
        cls.recording = os.path.join(cls.dir, "rec.wfm")
        subprocess.run([MAKE_RECORDING, "--events", "12", "--seed", "5", *SMALL,
                        "--output", cls.recording], check=True, capture_output=True)
        cls.clean = os.path.join(cls.dir, "clean")
        extract(cls.recording, cls.clean, "OUTPUT=hdf5\n")
        (cls.name,) = os.listdir(cls.clean)
        with h5py.File(os.path.join(cls.clean, cls.name), "r") as f:
            cls.stored = {name: f["events/" + name][()] for name in f["events"]}
            cls.images = f["images"][()]
        with wx.Containers(cls.clean) as c:
            cls.clean_images = sorted(c[k].tobytes() for k in range(len(c)))
        cls.clean_tiles = cls.sheet_tiles(cls.clean)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    # Every event drawn, unlabelled, one row of tiles each, each tile
    # stretched to its own range: a row's pixels depend on its event's
    # pixels alone, wherever the row stands.
    SHEET = ["--events", "1000", "--no-labels", "--stretch", "each", "--gap", "0", "--scale", "1"]

    @classmethod
    def sheet(cls, *args):
        """contact-sheet's picture (PGM) of `args`: (status, stderr, picture bytes or None)."""
        out = os.path.join(cls.dir, "sheet.pgm")
        if os.path.exists(out):
            os.remove(out)
        run = subprocess.run([CONTACT_SHEET, *cls.SHEET, *args, out], capture_output=True, text=True)
        picture = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                picture = f.read()
        return run.returncode, run.stderr, picture

    @classmethod
    def tiles(cls, picture):
        """The picture's rows of tiles (one per event), sorted: P5, width, height, 255, then the pixels."""
        magic, width, height, depth, pixels = picture.split(maxsplit=4)
        assert (magic, depth) == (b"P5", b"255")
        width, height = int(width), int(height)
        assert len(pixels) == width * height and height % 12 == 0, (width, height)
        row = width * (height // 12)
        return sorted(pixels[i:i + row] for i in range(0, len(pixels), row))

    @classmethod
    def sheet_tiles(cls, *args):
        status, err, picture = cls.sheet(*args)
        assert status == 0 and picture, err
        return cls.tiles(picture)

    def test_the_clean_folder_draws_the_pictures_of_the_recording(self):
        # Against the events imaged from the recording itself, labels and
        # shared ranges included: a wrong pixel drawn would show.
        drawn = {}
        for name, args in [("folder", [self.clean]), ("recording", ["--recording", self.recording])]:
            out = os.path.join(self.dir, name + ".pgm")
            subprocess.run([CONTACT_SHEET, "--events", "12", *args, out], check=True, capture_output=True)
            with open(out, "rb") as f:
                drawn[name] = f.read()
        self.assertEqual(drawn["folder"], drawn["recording"])
        self.assertEqual(self.clean_tiles, self.tiles(self.sheet(*["--recording", self.recording])[2]))
        # The rows are the events' own: not all alike, so that a row drawn
        # from another event's pixels cannot match by chance.
        self.assertEqual(len(set(self.clean_tiles)), 12)

    @staticmethod
    def set_entry(f, column, k, value):
        data = f["events/" + column][()]
        data[k] = value
        f["events/" + column][...] = data

    def flip_exponent(self, f):
        """The exponent's high bits of one pixel of event 3, flipped."""
        start = int(self.stored["row_start"][3])
        pixel = f["images"][0, start, 0:1].view(np.uint32) ^ np.uint32(0x40000000)
        f["images"][0, start, 0:1] = pixel.view(np.float32)

    def cases(self):
        s = self.stored
        # (what, damage, whether the pixels an event reads are no longer its own)
        return [
            ("a pixel's exponent", self.flip_exponent, True),
            ("a checksum", lambda f: self.set_entry(f, "checksum", 3, s["checksum"][3] ^ 1), True),
            ("an event id", lambda f: self.set_entry(f, "event_id", 3, s["event_id"][3] + 1000), False),
            ("an event index", lambda f: self.set_entry(f, "event_index", 3, s["event_index"][3] + 7), False),
            ("a position", lambda f: self.set_entry(f, "position", 3, 2**40), False),
            ("a well", lambda f: self.set_entry(f, "well", 3, -1 if s["well"][3] >= 0 else 0), False),
            ("rows one fewer", lambda f: self.set_entry(f, "rows", 3, s["rows"][3] - 1), True),
            ("rows of the event before",
             lambda f: self.set_entry(f, "row_start", 3, s["row_start"][2]), True),
            ("images cut short", lambda f: f["images"].resize(int(s["row_start"][5]), axis=1), True),
            ("the recording name", lambda f: f.attrs.__setitem__("recording_name", "another run"), False),
            ("a population", lambda f: self.replace_strings(f, "wells/population"), False),
        ]

    @staticmethod
    def replace_strings(f, name):
        values = [v + "x" for v in f[name].asstr()[()]]
        del f[name]
        f.create_dataset(name, data=values, dtype=h5py.string_dtype())

    def damaged_folder(self, what, damage):
        folder = os.path.join(self.dir, re.sub(r"\W+", "-", what))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        path = os.path.join(folder, self.name)
        shutil.copyfile(os.path.join(self.clean, self.name), path)
        with h5py.File(path, "r+") as f:
            damage(f)
        return folder, path

    def test_every_reader_refuses_a_damaged_container_or_reads_it_clean(self):
        for what, damage, pixels_changed in self.cases():
            with self.subTest(what):
                folder, path = self.damaged_folder(what, damage)
                # Python: an error naming the file, or the clean pixels.
                try:
                    with wx.Containers(folder) as c:
                        got = sorted(c[k].tobytes() for k in range(len(c)))
                    self.assertFalse(pixels_changed, "damaged pixels served")
                    self.assertEqual(got, self.clean_images)
                except wx.FormatError as e:
                    self.assertEqual(e.values[0], path)
                # waveform-info against the recording: damaged, with the reason, or an error naming the file.
                info = subprocess.run([INFO, folder, "--recording", self.recording, "--json"], capture_output=True,
                                      text=True)
                if info.returncode == 0:
                    damaged = json.loads(info.stdout)["recording"]["damaged_containers"]
                    self.assertEqual([d["file"] for d in damaged], [path])
                    self.assertTrue(damaged[0]["reason"])
                else:
                    self.assertEqual(info.returncode, 1)
                    self.assertIn(path, info.stderr)
                # contact-sheet: an error naming the file and no picture, or
                # the picture of the clean container, event for event.
                status, err, picture = self.sheet(folder)
                if status == 0:
                    self.assertFalse(pixels_changed, "damaged pixels drawn")
                    self.assertEqual(self.tiles(picture), self.clean_tiles, "other pixels drawn")
                else:
                    self.assertEqual(status, 1, err)
                    self.assertIn(path, err)
                    self.assertIsNone(picture, "a picture left at the name of a refused sheet")
                # The report never calls it complete.
                html_path = os.path.join(self.dir, "report.html")
                report = subprocess.run([REPORT, self.recording, "--images", folder, "--output", html_path],
                                        capture_output=True, text=True)
                if report.returncode == 0:
                    with open(html_path, encoding="utf-8") as f:
                        html = f.read()
                    row = re.search(r"<tr><td><code>" + re.escape(self.name) + r"</code></td>(.*?)</tr>", html)
                    self.assertIsNotNone(row, "the container is not listed")
                    self.assertIn("damaged: ", row.group(1))
                    self.assertNotIn(">complete<", row.group(1))
                else:
                    self.assertIn(path, report.stderr)
                # The rerun: a clean container again, or the damaged one left alone, with the reason.
                props = os.path.join(self.dir, "rerun.properties")
                with open(props, "w") as f:
                    f.write(f"KPX_FILE={self.recording}\nIMAGE_DIR={folder}\nNUM_EVENTS=1000\nOUTPUT=hdf5\n")
                rerun = subprocess.run([EXTRACT, "--propertiesFile", props], capture_output=True, text=True)
                lines = rerun.stdout.splitlines()
                if lines[-1] == "Extraction script completed":
                    with h5py.File(path, "r") as f:
                        for name, column in self.stored.items():
                            self.assertTrue(np.array_equal(f["events/" + name][()], column), name)
                        self.assertTrue(np.array_equal(f["images"][()], self.images))
                else:
                    self.assertEqual(lines[-4:-1], ["Exception in extraction script", "IO", f'("{path}")'])
                    self.assertIn("left alone", lines[-1])


if __name__ == "__main__":
    unittest.main()
