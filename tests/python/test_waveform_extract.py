"""The Python package's recordings against the command-line tools.

Run by ctest (python/CMakeLists.txt, through run.py, one test per class),
which sets PYTHONPATH to the package's build folder and names the tools in
WFX_EXTRACT, WFX_MAKE_RECORDING and WFX_INFO, docs/python.md in
WFX_PYTHON_DOC and the type stubs of the package (its __init__.pyi) in
WFX_PYTHON_STUB. The examples of the documents run in test_docs.py.
"""
import ast
import contextlib
import errno
import io
import json
import os
import pydoc
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import tifffile

import waveform_extract as wx

EXTRACT = os.environ["WFX_EXTRACT"]
MAKE_RECORDING = os.environ["WFX_MAKE_RECORDING"]
INFO = os.environ["WFX_INFO"]
DOC = os.environ.get("WFX_PYTHON_DOC", "")
STUB = os.environ.get("WFX_PYTHON_STUB", "")
README = os.environ.get("WFX_README", "")

SMALL = ["--channels", "4", "--image-channels", "3", "--window", "64", "--band", "4:20", "--windows", "4:8"]


def make_recording(path, events=30, seed=3, extra=()):
    subprocess.run([MAKE_RECORDING, "--events", str(events), "--seed", str(seed), *SMALL, *extra,
                    "--output", path], check=True, capture_output=True)


def extract(recording, images, num_events=10**6):
    """Runs the extraction into `images` (flat); returns its standard output."""
    props = images + ".properties"
    with open(props, "w") as f:
        f.write(f"KPX_FILE={recording}\nIMAGE_DIR={images}\nNUM_EVENTS={num_events}\nIS_SORT=True\n")
    os.makedirs(images, exist_ok=True)
    return subprocess.run([EXTRACT, "--propertiesFile", props], check=True, capture_output=True, text=True).stdout


def tiffs_by_index(images):
    """{event index: path} of the extracted files."""
    found = {}
    for name in os.listdir(images):
        m = re.search(r"_(\d+)\.tiff$", name)
        if m:
            found[int(m.group(1))] = os.path.join(images, name)
    return found


def tiff_pages(path):
    with tifffile.TiffFile(path) as tif:
        return np.stack([page.asarray() for page in tif.pages])


def assert_same_bits(test, image, pages, what):
    test.assertEqual(image.dtype, np.float32, what)
    test.assertEqual(image.shape, pages.shape, what)
    # Bit patterns, so that NaN pages compare too.
    test.assertTrue(np.array_equal(image.view(np.uint32), pages.astype(np.float32).view(np.uint32)), what)


# A recording written byte by byte (docs/format.md): 2 channels, windows of
# 8 sample rows, band 1..4. Light-loss channel 0; channel 1 has intrinsic
# phasors.
def u16_rows(rows):
    return b"".join(struct.pack("<2H", *r) for r in rows) + b"\xab" * 4096


def varied(seed, n=12):
    return [((1000 + 37 * seed * (r + 1) + 11 * r * r) % 65536, (500 + 53 * seed + 29 * r * (r % 3)) % 65536)
            for r in range(n)]


def handmade_recording(path, payloads, wells):
    entries = len(payloads)
    table = 256
    data = bytearray(256 + 24 * entries)
    data[0:8] = b"WAVEFORM"
    struct.pack_into("<IIIII", data, 8, 1, 2, 0, 2, 16)
    struct.pack_into("<I", data, 60, entries)
    struct.pack_into("<QQ", data, 64, table, table + 24 * entries)
    struct.pack_into("<I8sIIIII", data, 128, 128, b"CONFIG\0\0", 0, 8, 1, 4, 0)
    at = len(data)
    for i, (event_id, payload) in enumerate(payloads):
        struct.pack_into("<QQQ", data, table + 24 * i, event_id, at if payload else 0, len(payload))
        at += len(payload)
    for _, payload in payloads:
        data += payload
    struct.pack_into("<Q", data, 80, len(data))
    ref = [1.0, 0.0] * 16 + [1.0, 0.0, 0.5, 0.5, 0.0, 1.0]
    meta = {
        "wells": wells,
        "lasers": [{"lightlossIndex": 0, "pixelAspectRatio": 0.5, "refPhasors": ref,
                    "intrinsicPhasors": {"1": [1.0, 0.0, 0.0, 1.0, 0.6, 0.8]}}],
        "namesForImageChannels": {"0": "BF", "1": "SSC"},
        "recordingName": "hand",
    }
    data += json.dumps(meta).encode()
    with open(path, "wb") as f:
        f.write(data)


class Module(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-py-")
        cls.path = os.path.join(cls.dir, "r.wfm")
        make_recording(cls.path)
        cls.images = os.path.join(cls.dir, "images")
        extract(cls.path, cls.images)
        cls.tiffs = tiffs_by_index(cls.images)
        cls.rec = wx.Recording(cls.path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_agrees_with_waveform_info(self):
        info = json.loads(subprocess.run([INFO, self.path, "--json"], check=True, capture_output=True).stdout)
        rec = self.rec
        self.assertEqual(rec.channel_names, [c["name"] for c in info["image_channels"]])
        self.assertEqual(rec.channel_numbers, [c["channel"] for c in info["image_channels"]])
        self.assertEqual(rec.num_events, info["events"])
        self.assertEqual(len(rec), 30)
        self.assertEqual(rec.name, info["recording_name"])
        self.assertEqual((rec.event_ids.dtype, rec.event_indexes.dtype), (np.uint64, np.uint64))
        self.assertEqual(len(rec.event_ids), 30)
        self.assertEqual(len(np.unique(rec.event_ids)), 30)
        self.assertEqual(int(rec.event_indexes.min()), info["event_index_min"])
        self.assertEqual(int(rec.event_indexes.max()), info["event_index_max"])
        self.assertEqual([(w, p, len(pos)) for w, p, pos in rec.wells],
                         [(w["well_id"], w["population_name"], w["events"]) for w in info["wells"]])
        # Rows per event from the payload lengths, as the images have them.
        heights = [img.shape[1] for img in rec]
        self.assertEqual((min(heights), max(heights)),
                         (info["rows_per_event"]["min"], info["rows_per_event"]["max"]))
        self.assertEqual(info["events_not_imageable"], 0)
        # Every event is in exactly one well here.
        self.assertEqual(sorted(np.concatenate([pos for _, _, pos in rec.wells]).tolist()), list(range(30)))

    def test_images_are_the_extracted_pages(self):
        indexes = self.rec.event_indexes
        self.assertEqual(sorted(self.tiffs), sorted(indexes.tolist()))
        for position in (0, 1, 3, 4, 17, 29, -1, -30):
            image = self.rec.image(position)
            index = int(indexes[position])
            assert_same_bits(self, image, tiff_pages(self.tiffs[index]), f"position {position}")
            self.assertTrue(np.isfinite(image).all())

    def test_by_event_id(self):
        for position in (0, 12, 29):
            event_id = self.rec.event_ids[position]
            self.assertEqual(self.rec.position_of(int(event_id)), position)
            by_id = self.rec.image(event_id=int(event_id))
            self.assertTrue(np.array_equal(by_id.view(np.uint32), self.rec.image(position).view(np.uint32)))

    def test_event_not_found(self):
        for bad in (30, 31, -31, 2**62):
            with self.assertRaises(IndexError, msg=bad):
                self.rec.image(bad)
        missing = int(self.rec.event_ids.max()) + 1
        with self.assertRaises(KeyError) as cm:
            self.rec.image(event_id=missing)
        self.assertEqual(cm.exception.args, (missing,))
        with self.assertRaises(KeyError):
            self.rec.position_of(missing)
        with self.assertRaises(IndexError):
            self.rec.images([0, 1, 30])  # checked before any image
        with self.assertRaises(TypeError):
            self.rec.image(0, event_id=int(self.rec.event_ids[0]))
        with self.assertRaises(TypeError):
            self.rec.image()

    def test_threads_give_the_one_thread_result(self):
        positions = [5, 0, 29, 5, -1] + list(range(30))
        one = list(self.rec.images(positions, threads=1))
        for threads, window in ((2, 0), (2, 1), (3, 4)):
            many = list(self.rec.images(positions, threads=threads, window=window))
            # Positions as resolved: -1 is 29.
            self.assertEqual([p for p, _ in many], [p % 30 for p in positions])
            self.assertEqual([p for p, _ in one], [p % 30 for p in positions])
            for (_, a), (_, b) in zip(one, many):
                self.assertTrue(np.array_equal(a.view(np.uint32), b.view(np.uint32)))
        for p, img in one[:5]:
            self.assertTrue(np.array_equal(img.view(np.uint32), self.rec.image(p).view(np.uint32)))

    def test_abandoned_iterator_stops(self):
        it = self.rec.images(range(30), threads=2)
        next(it)
        it.close()
        self.assertEqual(list(it), [])
        del it  # its workers are joined, nothing left running

    def test_damaged_recordings_raise_the_tools_error(self):
        with open(self.path, "rb") as f:
            data = f.read()
        meta_at = struct.unpack_from("<Q", data, 80)[0]
        meta = json.loads(data[meta_at:])
        cases = [
            ("bad-json.wfm", data[:meta_at] + b'{"wells": ', "Format", wx.FormatError, ValueError),
            ("no-lasers.wfm", data[:meta_at] + b'{"wells": null}', "MissingKey", wx.MissingKeyError, wx.Error),
            ("wells-text.wfm", data[:meta_at] + b'{"wells": "A01"}', "Type", wx.MetadataTypeError, TypeError),
            ("channel-key.wfm", data[:meta_at] + json.dumps(dict(meta, namesForImageChannels={"BF": "BF"})).encode(),
             "Conversion", wx.ConversionError, ValueError),
            ("ref-phasors.wfm", data[:meta_at] + json.dumps(dict(meta, lasers=[dict(meta["lasers"][0],
                                                                                   refPhasors=None)])).encode(),
             "Conversion", wx.ConversionError, ValueError),
            ("aspect-0.wfm", data[:meta_at] + json.dumps(dict(meta, lasers=[dict(meta["lasers"][0],
                                                                                pixelAspectRatio=0)])).encode(),
             "DivisionByZero", wx.Error, wx.Error),
            ("missing.wfm", None, "IO", wx.FileError, OSError),
        ]
        for name, content, kind, cls, also in cases:
            path = os.path.join(self.dir, name)
            if content is not None:
                with open(path, "wb") as f:
                    f.write(content)
            report = extract(path, os.path.join(self.dir, "images-" + name)).splitlines()
            self.assertEqual(report[-4], "Exception in extraction script", name)
            self.assertEqual(report[-3], kind, name)
            with self.assertRaises(cls, msg=name) as cm:
                wx.Recording(path)
            e = cm.exception
            self.assertIsInstance(e, wx.Error)
            self.assertIsInstance(e, also)
            self.assertEqual(e.kind, kind)
            self.assertEqual(e.message, report[-1])
            if cls is wx.FileError:
                # Built like OSError(errno, strerror, filename).
                self.assertIsInstance(e, FileNotFoundError)
                self.assertEqual((e.errno, e.strerror, e.filename), (errno.ENOENT, os.strerror(errno.ENOENT), path))
                self.assertEqual(str(e), f"[Errno {errno.ENOENT}] {os.strerror(errno.ENOENT)}: {path!r}")
            else:
                self.assertEqual(str(e), report[-1])
                if kind == "DivisionByZero":  # no subclass of its own
                    self.assertIs(type(e), wx.Error)
            self.assertEqual('(' + ", ".join(f'"{v}"' for v in e.values) + ')', report[-2])

    def test_file_errors_are_the_matching_oserror(self):
        folder = os.path.join(self.dir, "a-folder.wfm")
        os.makedirs(folder, exist_ok=True)
        cases = [
            (os.path.join(self.dir, "missing.wfm"), FileNotFoundError, errno.ENOENT),
            (folder, IsADirectoryError, errno.EISDIR),
            (os.path.join(self.path, "below-a-file.wfm"), NotADirectoryError, errno.ENOTDIR),
        ]
        for path, builtin, number in cases:
            with self.assertRaises(builtin, msg=path) as cm:
                wx.Recording(path)
            e = cm.exception
            self.assertIsInstance(e, wx.FileError)
            self.assertEqual((e.errno, e.filename, e.kind), (number, path, "IO"), path)
        # A path that names no file at all: no error number, but the path.
        with self.assertRaises(wx.FileError) as cm:
            wx.Recording("a\0b.wfm")
        self.assertEqual((cm.exception.errno, cm.exception.filename), (None, "a\0b.wfm"))
        # It prints its message, not OSError's "[Errno None] None: 'path'".
        self.assertEqual(str(cm.exception), cm.exception.message)
        self.assertIn("NUL", str(cm.exception))

    def test_argument_handling(self):
        rec = self.rec
        n = len(rec)
        index_of_0 = int(rec.event_indexes[0])
        cases = [
            # (what, call, exception or None)
            ("position", lambda: rec.image(3), None),
            ("NumPy integer position", lambda: rec.image(np.int32(3)), None),
            ("negative position", lambda: rec.image(-n), None),
            ("bool as position", lambda: rec.image(True), TypeError),
            ("float position", lambda: rec.image(1.0), TypeError),
            ("text position", lambda: rec.image("1"), TypeError),
            ("position just past the end", lambda: rec.image(n), IndexError),
            ("huge position", lambda: rec.image(2**70), IndexError),
            ("huge negative position", lambda: rec.image(-2**70), IndexError),
            ("no event named", lambda: rec.image(), TypeError),
            ("two names", lambda: rec.image(0, event_index=index_of_0), TypeError),
            ("event index", lambda: rec.image(event_index=index_of_0), None),
            ("event index of no event", lambda: rec.image(event_index=int(rec.event_indexes.max()) + 1), KeyError),
            ("huge event index", lambda: rec.image(event_index=2**70), KeyError),
            ("negative event id", lambda: rec.image(event_id=-1), KeyError),
            ("bool event id", lambda: rec.image(event_id=False), TypeError),
            ("images of a range", lambda: list(rec.images(range(3))), None),
            ("images of a slice", lambda: list(rec.images(slice(0, 3))), None),
            ("images of a NumPy array", lambda: list(rec.images(np.arange(3, dtype=np.uint16))), None),
            ("images of an empty list", lambda: list(rec.images([])), None),
            ("images of floats", lambda: list(rec.images([1.0])), TypeError),
            ("images of a float array", lambda: rec.images(np.array([1.0])), TypeError),
            ("images of a bool array", lambda: rec.images(np.array([True])), TypeError),
            ("images of one integer", lambda: rec.images(3), TypeError),
            ("images of a huge position", lambda: rec.images([0, 2**70]), IndexError),
            ("threads=0: one per processor", lambda: list(rec.images(range(3), threads=0)), None),
            ("negative threads", lambda: rec.images(range(3), threads=-1), ValueError),
            ("float threads", lambda: rec.images(range(3), threads=2.0), TypeError),
            ("negative window", lambda: rec.images(range(3), window=-1), ValueError),
            ("rec[i]", lambda: rec[2], None),
            ("rec[bool]", lambda: rec[True], TypeError),
            ("rec[len]", lambda: rec[n], IndexError),
            ("rec[a:b]", lambda: rec[1:4], None),
            ("positions_of without a name", lambda: rec.positions_of(), TypeError),
            ("positions_of floats", lambda: rec.positions_of(event_ids=[1.5]), TypeError),
            ("positions_of an unknown id", lambda: rec.positions_of(event_ids=[2**70]), KeyError),
            ("positions_of a text", lambda: rec.positions_of(event_indexes="12"), TypeError),
        ]
        for what, call, error in cases:
            with self.subTest(what):
                if error is None:
                    call()
                else:
                    with self.assertRaises(error) as cm:
                        call()
                    # A message of its own, not the binding's signature dump.
                    self.assertNotIn("PYBIND11", str(cm.exception))
                    self.assertNotIn("incompatible function arguments", str(cm.exception))

    def test_sequence_protocol(self):
        rec = self.rec
        same = lambda a, b: np.array_equal(a.view(np.uint32), b.view(np.uint32))  # noqa: E731
        self.assertTrue(same(rec[5], rec.image(5)))
        self.assertTrue(same(rec[-1], rec.image(29)))
        for key, positions in ((slice(2, 5), [2, 3, 4]), (slice(None, None, -10), [29, 19, 9]), (slice(40, 50), [])):
            images = rec[key]
            self.assertEqual(len(images), len(positions), key)
            for img, p in zip(images, positions):
                self.assertTrue(same(img, rec.image(p)), key)
        every = list(rec)
        self.assertEqual(len(every), len(rec))
        self.assertTrue(all(same(img, rec.image(p)) for p, img in enumerate(every)))
        for threads in (1, 2):
            got = [p for p, _ in rec.images(slice(1, 8, 3), threads=threads)]
            self.assertEqual(got, [1, 4, 7])
            got = [p for p, _ in rec.images(np.array([[3, -1]]).ravel(), threads=threads)]
            self.assertEqual(got, [3, 29])

    def test_file_name_to_image(self):
        rec = self.rec
        names = sorted(os.path.basename(p) for p in self.tiffs.values())
        indexes = [int(re.search(r"_(\d+)\.tiff$", name).group(1)) for name in names]
        positions = rec.positions_of(event_indexes=indexes)
        self.assertEqual(positions.dtype, np.int64)
        for name, index, position in zip(names, indexes, positions):
            self.assertEqual(rec.position_of(event_index=index), position)
            self.assertEqual(int(rec.event_indexes[position]), index)
            assert_same_bits(self, rec.image(event_index=index), tiff_pages(os.path.join(self.images, name)), name)
        ids = rec.event_ids[positions]
        self.assertEqual(rec.positions_of(event_ids=ids).tolist(), positions.tolist())
        self.assertEqual(rec.positions_of(event_ids=ids.reshape(2, -1)).shape, (2, len(ids) // 2))

    def test_open_and_close(self):
        self.assertRegex(wx.__version__, r"^\d+\.\d+")
        with wx.Recording(self.path) as rec:
            self.assertFalse(rec.closed)
            it = iter(rec)
            images = rec.images(range(3), threads=2)
        self.assertTrue(rec.closed)
        for call in (lambda: rec.image(0), lambda: len(rec), lambda: rec.event_ids, lambda: rec[0]):
            with self.assertRaises(ValueError):
                call()
        rec.close()  # twice is fine
        self.assertIn("closed", repr(rec))
        # Iterators made before go on.
        self.assertEqual(len(list(it)), 30)
        self.assertEqual([p for p, _ in images], [0, 1, 2])

    def test_lists_and_arrays_of_positions_give_lists(self):
        rec = self.rec
        same = lambda a, b: a.tobytes() == b.tobytes()  # noqa: E731
        for key in ([1, 2], [-1, 0, -1], np.array([4, 2]), np.array([3], dtype=np.uint8), range(5, 8), []):
            with self.subTest(repr(key)):
                got = rec[key]
                self.assertIsInstance(got, list)
                wanted = list(key)
                self.assertEqual(len(got), len(wanted))
                self.assertTrue(all(same(img, rec.image(int(p))) for img, p in zip(got, wanted)))
        # One integer, a NumPy integer and a 0-d integer array: one image.
        for key in (2, np.int64(2), np.array(2)):
            self.assertTrue(same(rec[key], rec.image(2)), repr(key))
        for key, error in (([0, 30], IndexError), ([True], TypeError), (np.array([0.5]), TypeError),
                           ((1, 2), TypeError), ("12", TypeError)):
            with self.subTest(repr(key)), self.assertRaises(error):
                rec[key]

    def test_a_payload_that_can_no_longer_be_read(self):
        # The recording is read at opening; each image reads its payload
        # again. Gone in between: the system's error, through every way of
        # asking, after the images before it.
        path = os.path.join(self.dir, "gone.wfm")
        shutil.copyfile(self.path, path)
        rec = wx.Recording(path)
        first = rec.image(0)
        it = iter(rec)
        self.assertEqual(next(it).tobytes(), first.tobytes())
        os.remove(path)
        calls = [
            ("image", lambda: rec.image(1)),
            ("rec[i]", lambda: rec[1]),
            ("rec[a:b]", lambda: rec[0:2]),
            ("rec[list]", lambda: rec[[0, 1]]),
            ("iter(rec)", lambda: next(it)),
            ("images", lambda: list(rec.images(range(3), threads=2))),
        ]
        for what, call in calls:
            with self.subTest(what), self.assertRaises(FileNotFoundError) as cm:
                call()
            e = cm.exception
            self.assertIsInstance(e, wx.FileError)
            self.assertEqual((e.kind, e.errno, e.filename), ("IO", errno.ENOENT, path))

    def test_kinds_no_input_reaches_keep_their_class(self):
        # Through the same translator as every error of the tool.
        cases = [
            ("Internal", wx.InternalError, wx.Error, ("a value",)),
            ("Conversion", wx.ConversionError, ValueError, ("a value",)),
            ("DivisionByZero", wx.Error, wx.Error, ()),
            ("IO", FileNotFoundError, wx.FileError, ("a/path",)),
            ("filesystem", PermissionError, wx.FileError, ("a/path",)),
            ("other", wx.InternalError, wx.Error, ()),  # a library's own exception
        ]
        for kind, cls, also, values in cases:
            with self.subTest(kind), self.assertRaises(cls) as cm:
                wx._core._raise_for_tests(kind, "what went wrong")
            e = cm.exception
            self.assertIsInstance(e, also)
            self.assertEqual(e.kind, {"filesystem": "IO", "other": "Internal"}.get(kind, kind))
            self.assertEqual(e.values, values)
            self.assertIn("what went wrong", e.message)

    def test_import_without_numpy_names_the_package(self):
        code = "import sys; sys.modules['numpy'] = None; import waveform_extract"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("ImportError: waveform_extract needs NumPy", out.stderr)
        self.assertIn("python3-numpy", out.stderr)

    def test_geometry_agrees_with_waveform_info(self):
        info = json.loads(subprocess.run([INFO, self.path, "--json"], check=True, capture_output=True).stdout)
        self.assertEqual(self.rec.pixel_aspect_ratio, info["pixel_aspect_ratio"])
        self.assertEqual(self.rec.resolution, (info["resolution"]["x"], info["resolution"]["y"]))
        with tifffile.TiffFile(next(iter(self.tiffs.values()))) as tif:
            x = tif.pages[0].tags["XResolution"].value
            self.assertAlmostEqual(x[0] / x[1], self.rec.resolution[0], places=4)


class Handmade(unittest.TestCase):
    """Events whose light-loss channel starts with an all-zero window: their
    fast phase is NaN, and so is every page with intrinsic phasors."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-py-")
        cls.path = os.path.join(cls.dir, "hand.wfm")
        dark = [(0 if r < 8 else 900 + r, 700 + 13 * r) for r in range(16)]
        cls.payloads = [
            (10, u16_rows(varied(1))),
            (11, u16_rows(dark)),
            (12, b""),  # empty entry
            (13, u16_rows(varied(2))),
            (14, u16_rows(varied(3))[:-1]),  # not a whole number of sample rows
        ]
        handmade_recording(cls.path, cls.payloads, [
            {"wellId": "A01", "populationName": "P", "events": [0, 1, 2]},
            {"wellId": "B01", "populationName": "Q", "events": [3, 4]},
        ])
        cls.images = os.path.join(cls.dir, "images")
        cls.out = extract(cls.path, cls.images, num_events=3)
        cls.rec = wx.Recording(cls.path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_nan_pages_match_the_tiff(self):
        self.assertEqual(self.out.splitlines()[-1], "Extraction script completed")
        tiffs = tiffs_by_index(self.images)
        self.assertEqual(sorted(tiffs), [0, 1, 3])
        for position, index in ((0, 0), (1, 1), (2, 3)):
            assert_same_bits(self, self.rec.image(position), tiff_pages(tiffs[index]), f"position {position}")
        dark = self.rec.image(1)
        self.assertEqual(dark.shape, (2, 5, 3))  # 16 sample rows: windows of 8 every 2
        self.assertTrue(np.isnan(dark[1]).all())       # channel 1 has intrinsic phasors
        self.assertFalse(np.isnan(dark[0]).any())      # the light-loss channel has none
        self.assertTrue(np.isfinite(self.rec.image(0)).all())

    def test_table_and_wells(self):
        self.assertEqual(self.rec.event_ids.tolist(), [10, 11, 13, 14])
        self.assertEqual(self.rec.event_indexes.tolist(), [0, 1, 3, 4])
        # Index 2 is the empty entry: listed, but no event of the recording.
        self.assertEqual([(w, p, pos.tolist()) for w, p, pos in self.rec.wells],
                         [("A01", "P", [0, 1]), ("B01", "Q", [2, 3])])
        self.assertEqual(self.rec.channel_names, ["BF", "SSC"])

    def test_an_index_without_event_says_why(self):
        cases = [
            (2, "event index 2 holds no event: its entry of the event table is empty"),
            (5, "event index 5 is no entry of the event table (it has 5 entries)"),
            (2**70, f"event index {2**70} is no entry of the event table"),
        ]
        for index, message in cases:
            for call in (lambda: self.rec.image(event_index=index), lambda: self.rec.position_of(event_index=index),
                         lambda: self.rec.positions_of(event_indexes=[0, index])):
                with self.subTest(index), self.assertRaises(KeyError) as cm:
                    call()
                self.assertIn(message, cm.exception.args[0])

    def test_event_error_keeps_the_tools_kind(self):
        # Through iteration and slices too, after the images before it.
        it = iter(self.rec)
        got = [next(it) for _ in range(3)]
        self.assertEqual(len(got), 3)
        for what, call in (("iter", lambda: next(it)), ("rec[2:4]", lambda: self.rec[2:4]),
                           ("rec[[0, 3]]", lambda: self.rec[[0, 3]]), ("list(rec)", lambda: list(self.rec))):
            with self.subTest(what), self.assertRaises(wx.FormatError) as cm:
                call()
            self.assertIn("is not a whole number of sample rows", str(cm.exception))
        with self.assertRaises(wx.FormatError) as cm:
            self.rec.image(3)
        self.assertEqual(cm.exception.kind, "Format")
        self.assertIn("is not a whole number of sample rows", str(cm.exception))
        for threads in (1, 2):
            got = []
            with self.assertRaises(wx.FormatError):
                for position, image in self.rec.images([0, 1, 2, 3, 0], threads=threads):
                    got.append(position)
            self.assertEqual(got, [0, 1, 2], threads)


def public_names():
    """The package's public names, and its classes' as "Recording.name"."""
    names = set(wx.__all__)
    for cls in ("Recording", "Containers", "RecordingView"):
        names |= {cls + "." + n for n in dir(getattr(wx, cls)) if not n.startswith("_")}
        names |= {cls + "." + n for n in ("__len__", "__getitem__", "__iter__", "__enter__", "__exit__")
                  if hasattr(getattr(wx, cls), n)}
    return names


def stub_names(path):
    """The names the stub at `path` declares, with those it imports from
    stubs beside it, and its classes' members as "Class.name"."""
    with open(path) as f:
        tree = ast.parse(f.read())
    names, imported = set(), {}  # imported: the name given to a class of a stub beside -> its members
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            names |= {node.name + "." + m.name for m in node.body if isinstance(m, ast.FunctionDef)}
            # A class has the members of its bases: of a stub beside, or
            # private ones of this stub.
            for base in node.bases:
                if isinstance(base, ast.Name) and base.id in imported:
                    names |= {node.name + "." + m for m in imported[base.id]}
            if node.name.startswith("_"):
                imported[node.name] = {n[len(node.name) + 1:] for n in names if n.startswith(node.name + ".")}
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.ImportFrom) and node.level == 1:
            beside = stub_names(os.path.join(os.path.dirname(path), node.module + ".pyi"))
            for alias in node.names:
                given = alias.asname or alias.name
                members = {n[len(alias.name) + 1:] for n in beside if n.startswith(alias.name + ".")}
                if given.startswith("_") and not given.startswith("__"):
                    imported[given] = members
                    continue
                names |= {n for n in beside if n == alias.name or n.startswith(alias.name + ".")}
    return names


@unittest.skipUnless(DOC and STUB, "WFX_PYTHON_DOC or WFX_PYTHON_STUB not set")
class Documentation(unittest.TestCase):
    def test_every_public_name_is_documented_and_in_the_stub(self):
        with open(DOC) as f:
            doc = f.read()
        stub = stub_names(STUB)
        self.assertIn("Containers.image", stub)
        self.assertIn("Recording.image", stub)
        for name in sorted(public_names()):
            with self.subTest(name):
                self.assertIn(name, stub)
                # Documented by its own name (methods as .name); the
                # protocols by their use (len(rec), rec[i], with ...).
                short = name.split(".")[-1]
                if not short.startswith("__") or short == "__version__":
                    self.assertTrue(re.search(r"[`.]" + re.escape(short) + r"\b", doc), f"{name} not in {DOC}")

    def test_help_names_the_types(self):
        text = pydoc.render_doc(wx, renderer=pydoc.plaintext)
        self.assertNotIn("anonymous namespace", text)
        self.assertIn("waveform_extract.ImageIterator", text)
        for cls in (wx.Recording, wx.Containers, wx.ImageIterator):
            self.assertEqual(cls.__module__, "waveform_extract")
        for name in ("image", "images", "positions_of", "position_of", "close"):
            self.assertTrue(getattr(wx.Recording, name).__doc__.count("\n") >= 2, name)
        for name in ("image", "images", "population", "wells", "to_dask_bag", "torch_dataset"):
            self.assertTrue(getattr(wx.Containers, name).__doc__.count("\n") >= 2, name)


if __name__ == "__main__":
    unittest.main()
