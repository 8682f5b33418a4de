"""Recording and Containers as datasets: images streamed with bounded
memory, Dask partitions within a container, PyTorch batches of events of
unequal height, the two classes' shared names (populations, wells, views,
table) with the command line's hints, galleries (the pictures of
contact-sheet), and the import under another Python.

Run by ctest with the environment of test_waveform_extract.py.
"""
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import weakref

import numpy as np

import test_containers as tc
import waveform_extract as wx

CONTACT_SHEET = os.path.join(os.path.dirname(os.environ["WFX_INFO"]), "contact-sheet")
POPULATIONS = ["--plate", "96", "--populations", "Live/Singlets:3,Dead:1,Debris:1"]


def read_pgm(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, width, height, top, pixels = data.split(maxsplit=4)
    assert magic == b"P5" and top == b"255"
    width, height = int(width), int(height)
    return np.frombuffer(pixels[:width * height], np.uint8).reshape(height, width)


class Plate:
    """A recording of 120 events on a 96-well plate in three populations,
    and its containers."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wfx-dataset-")
        self.recording = os.path.join(self.dir, "plate.wfm")
        subprocess.run([tc.MAKE_RECORDING, "--events", "120", "--seed", "9", *tc.SMALL, *POPULATIONS,
                        "--output", self.recording], check=True, capture_output=True)
        self.images = os.path.join(self.dir, "images")
        tc.extract(self.recording, self.images, "OUTPUT=hdf5\n")

    def remove(self):
        shutil.rmtree(self.dir)


def open_plate(cls):
    """setUpClass of the classes below: the plate, its Recording and Containers."""
    cls.plate = Plate()
    cls.rec = wx.Recording(cls.plate.recording)
    cls.c = wx.Containers(cls.plate.images)


def close_plate(cls):
    cls.c.close()
    cls.rec.close()
    cls.plate.remove()


class Streaming(unittest.TestCase):
    setUpClass, tearDownClass = classmethod(open_plate), classmethod(close_plate)

    def test_many_images_are_read_one_at_a_time(self):
        c, rec = self.c, self.rec
        every = list(c)
        dead = c.population("Dead")
        view = rec.population("Dead")
        cases = [
            ("images(range)", lambda: c.images(range(len(c))), every),
            ("a mask", lambda: c[np.ones(len(c), bool)], every),
            ("a slice of a view", lambda: dead[1::2], [dead[k] for k in range(1, len(dead), 2)]),
            ("a recording's view", lambda: view[np.arange(len(view))], [rec.image(int(p)) for p in view.positions]),
        ]
        for what, make, wanted in cases:
            with self.subTest(what):
                images = make()
                self.assertNotIsInstance(images, list)
                self.assertEqual(len(images), len(wanted))
                self.assertTrue(len(wanted) >= 3)
                it = iter(images)
                first = next(it)
                self.assertTrue(tc.same(first, wanted[0]))
                # Once the caller lets an image go, nothing holds it: memory
                # stays that of the images in use, however many are chosen.
                gone = weakref.ref(first)
                del first
                gc.collect()
                self.assertIsNone(gone())
                rest = list(it)
                self.assertTrue(all(tc.same(a, b) for a, b in zip(rest, wanted[1:])))
                self.assertEqual(len(rest), len(wanted) - 1)
                self.assertTrue(tc.same(images[-1], wanted[-1]))

    def test_a_sequence_made_before_closing_reads_no_more(self):
        c = wx.Containers(self.plate.images)
        images = c.images([0, 1])
        self.assertTrue(tc.same(images[0], self.c[0]))
        c.close()
        with self.assertRaises(ValueError):
            images[1]

    def test_fit_rows(self):
        img = np.arange(2 * 5 * 3, dtype=np.float32).reshape(2, 5, 3)
        for rows, wanted in ((5, img), (3, img[:, 1:4]), (2, img[:, 1:3]), (0, img[:, :0]),
                             (7, np.concatenate([img, np.zeros((2, 2, 3), np.float32)], axis=1))):
            with self.subTest(rows=rows):
                got = wx.fit_rows(img, rows)
                self.assertTrue(tc.same(got, wanted))
        with self.assertRaises(ValueError):
            wx.fit_rows(img, -1)


@unittest.skipUnless(tc.installed("dask"), "Dask is not installed (python3-dask)")
class DaskPartitions(unittest.TestCase):
    def test_partitions_split_containers_by_events(self):
        with tempfile.TemporaryDirectory(prefix="wfx-dataset-") as top:
            recording = os.path.join(top, "hand.wfm")
            tc.three_blocks(recording)  # containers of 3, 3 and 1 events
            tc.extract(recording, os.path.join(top, "c"), "OUTPUT=hdf5\n")
            c = wx.Containers(os.path.join(top, "c"))
            p = c.population("P")  # 2 events in the first container, 1 in the second
            for view, size, partitions in ((c, None, 3), (c, 3, 3), (c, 2, 5), (c, 1, 7), (p, 1, 3), (p, 2, 2),
                                           (c.wells([]), 1, 1)):
                with self.subTest(events=len(view), size=size):
                    bag = view.to_dask_bag() if size is None else view.to_dask_bag(partition_size=size)
                    self.assertEqual(bag.npartitions, partitions)
                    items = bag.compute(scheduler="sync")
                    self.assertEqual([r["event_index"] for r, _ in items], view.table["event_index"].tolist())
                    self.assertTrue(all(tc.same(img, view[k]) for k, (_, img) in enumerate(items)))
            for size, error in ((0, ValueError), (1.5, TypeError)):
                with self.subTest(size=size), self.assertRaises(error):
                    c.to_dask_bag(partition_size=size)


@unittest.skipUnless(tc.installed("torch"), "PyTorch is not installed (python3-torch)")
class TorchBatches(unittest.TestCase):
    setUpClass, tearDownClass = classmethod(open_plate), classmethod(close_plate)

    def test_the_default_collate_stacks_events_of_unequal_height(self):
        import torch
        c = self.c
        self.assertGreater(len(set(c.table["rows"].tolist())), 1)  # heights differ
        for rows in (5, 12):  # cropped and padded
            with self.subTest(rows=rows):
                loader = torch.utils.data.DataLoader(c.torch_dataset(rows=rows), batch_size=16)
                batches = list(loader)
                self.assertEqual(sum(b.shape[0] for b in batches), len(c))
                self.assertEqual(tuple(batches[0].shape[1:3]), (3, rows))
                got = torch.cat(batches).numpy()
                for k in range(len(c)):
                    self.assertTrue(tc.same(got[k], wx.fit_rows(c[k], rows)))
        doubled = c.torch_dataset(transform=lambda img: img * 2, rows=4)
        self.assertTrue(tc.same(doubled[3], wx.fit_rows(c[3], 4) * 2))
        with self.assertRaises(ValueError):
            c.torch_dataset(rows=-1)


class Alike(unittest.TestCase):
    """Recording and Containers answer the same questions the same way."""
    setUpClass, tearDownClass = classmethod(open_plate), classmethod(close_plate)

    def test_populations_wells_views_and_table(self):
        rec, c = self.rec, self.c
        self.assertEqual(rec.populations, ["Live/Singlets", "Dead", "Debris"][:len(rec.populations)])
        self.assertEqual(c.populations, rec.populations)
        # Every event was exported: the containers' places map to positions.
        positions = c.table["position"]
        self.assertEqual([(w, p) for w, p, _ in c.wells], [(w, p) for w, p, _ in rec.wells])
        for (w, p, places), (_, _, rec_positions) in zip(c.wells, rec.wells):
            np.testing.assert_array_equal(np.sort(positions[places]), rec_positions)
        views = ((lambda x: x.population("Dead")), (lambda x: x.population(["Dead", "Debris"])),
                 (lambda x: x.wells("A02")), (lambda x: x.wells(["A01", "B03"]).population("Live/Singlets")))
        for k, make in enumerate(views):
            with self.subTest(view=k):
                a, b = make(rec), make(c)
                self.assertEqual(len(a), len(b))
                self.assertGreater(len(a), 0)
                np.testing.assert_array_equal(a.positions, np.sort(b.table["position"]))
                self.assertEqual(a.populations, b.populations)
                first = a.table[0]
                self.assertTrue(tc.same(a[0], rec.image(int(first["position"]))))
                self.assertTrue(tc.same(b.image(event_index=int(first["event_index"])), a[0]))
        table = rec.table
        self.assertEqual(table.dtype.names, ("event_id", "event_index", "position", "well_id", "population"))
        self.assertFalse(table.flags.writeable)
        mine = table[positions]
        for name in ("event_id", "event_index", "well_id", "population"):
            self.assertEqual(mine[name].tolist(), c.table[name].tolist(), name)
        # The old forms still answer: rec.wells a list of tuples, c.wells(ids) a view.
        self.assertIsInstance(rec.wells, list)
        self.assertEqual(len(c.wells(["A01"])), len(rec.wells(["A01"])))

    def test_unknown_names_get_the_command_lines_hints(self):
        for x in (self.rec, self.c):
            owner = "the recording" if x is self.rec else "these containers"
            cases = [
                (lambda: x.population("live/singlets"), "population 'live/singlets'",
                 "its populations: 'Live/Singlets', 'Dead', 'Debris'; did you mean 'Live/Singlets'?"),
                (lambda: x.population(["Dead", "Live_Singlets"]), "population 'Live_Singlets'",
                 "did you mean 'Live/Singlets'?"),
                (lambda: x.population("Alive"), "population 'Alive'", "'Debris'"),
                (lambda: x.wells(["Q01"]), "well id 'Q01'", "'A02', 'A03', "),
                (lambda: x.wells(["a01"]), "well id 'a01'", "did you mean 'A01'?"),
                (lambda: x.wells("Z9"), "well id 'Z9'", " more"),
            ]
            for call, named, hint in cases:
                with self.subTest(owner=owner, named=named), self.assertRaises(KeyError) as cm:
                    call()
                text = str(cm.exception)
                self.assertIn(f"no well of {owner} has the {named}", text)
                self.assertIn(hint, text)
                self.assertEqual("did you mean" in text, "did you mean" in hint)
            with self.assertRaises(TypeError):
                x.population(3)

    def test_repr_states_the_events(self):
        c = wx.Containers(self.plate.images)  # its table not read yet
        self.assertIn(f"{len(self.rec)} events", repr(c))
        self.assertIn(f"{len(c.population('Dead'))} events", repr(c.population("Dead")))
        self.assertIn(f"{len(self.rec.population('Dead'))} events", repr(self.rec.population("Dead")))

    @unittest.skipUnless(tc.installed("pandas"), "pandas is not installed (python3-pandas)")
    def test_table_frame_has_categoricals(self):
        for x in (self.rec, self.c, self.c.population("Dead")):
            frame = x.table_frame()
            for name in ("well_id", "population"):
                self.assertEqual(str(frame[name].dtype), "category", name)
                self.assertEqual(frame[name].astype(object).where(frame[name].notna(), None).tolist(),
                                 x.table[name].tolist())
            # The categories are every population of the wells, in a view too.
            self.assertEqual(list(frame["population"].cat.categories), self.rec.populations)


class Galleries(unittest.TestCase):
    setUpClass, tearDownClass = classmethod(open_plate), classmethod(close_plate)

    def contact_sheet(self, *args):
        out = os.path.join(self.plate.dir, "sheet.pgm")
        subprocess.run([CONTACT_SHEET, *args, out], check=True, capture_output=True)
        return read_pgm(out)

    def test_the_pictures_are_contact_sheets(self):
        c, rec = self.c, self.rec
        cases = [
            ({}, ["--events", "10"]),
            ({"events": 3, "by_population": True}, ["--events", "3", "--by-population"]),
            ({"sample": 4, "seed": 7, "scale": 1, "labels": False},
             ["--sample", "4", "--seed", "7", "--scale", "1", "--no-labels"]),
        ]
        for options, args in cases:
            with self.subTest(args):
                wanted = self.contact_sheet(*args, self.plate.images)
                self.assertTrue(np.array_equal(c.gallery(**options), wanted))
                self.assertTrue(np.array_equal(rec.gallery(**options), wanted))
        wanted = self.contact_sheet("--population", "Dead", "--events", "5", self.plate.images)
        self.assertTrue(np.array_equal(c.population("Dead").gallery(events=5), wanted))
        self.assertTrue(np.array_equal(rec.population("Dead").gallery(events=5), wanted))
        # A selection of places: the picture of just those events.
        dead = c.population("Dead")
        self.assertTrue(np.array_equal(c.gallery(np.isin(c.table["population"], ["Dead"]), events=5),
                                       dead.gallery(events=5)))

    def test_png_notebook_display_and_errors(self):
        png = self.c.gallery(events=2, png=True)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        picture = self.c.gallery(events=2)
        self.assertEqual(int.from_bytes(png[16:20], "big"), picture.shape[1])
        self.assertEqual(int.from_bytes(png[20:24], "big"), picture.shape[0])
        for x in (self.c, self.rec, self.c.population("Dead"), self.rec.population("Dead")):
            with self.subTest(repr(x)):
                page = x._repr_html_()
                self.assertIn("<img src='data:image/png;base64,", page)
                self.assertIn(f"{len(x):,}", page)
                self.assertIn("Debris" if x in (self.c, self.rec) else "Dead", page)
        empty = self.c.wells([])
        self.assertNotIn("<img", empty._repr_html_())
        for call, error in ((lambda: empty.gallery(), ValueError), (lambda: self.c.gallery(events=-1), ValueError),
                            (lambda: self.c.gallery([len(self.c)]), IndexError)):
            with self.assertRaises(error):
                call()


class BuiltFor(unittest.TestCase):
    """Imported by a Python other than the one it was built for, the package
    says which one it was built for."""

    def import_copy(self, built, code):
        package = os.path.dirname(wx.__file__)
        with tempfile.TemporaryDirectory(prefix="wfx-built-for-") as top:
            shutil.copytree(package, os.path.join(top, "waveform_extract"))
            with open(os.path.join(top, "waveform_extract", "_build.py"), "w") as f:
                f.write(built)
            env = dict(os.environ, PYTHONPATH=top)
            return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=top)

    def test_the_import_error_names_the_python_it_was_built_for(self):
        this = sys.version_info
        cases = [
            ("another version", "PYTHON_VERSION = (3, 99)\nPYTHON_EXECUTABLE = '/opt/py399/bin/python3'\n",
             "import waveform_extract", ["built for Python 3.99 (/opt/py399/bin/python3)",
                                         f"this is Python {this[0]}.{this[1]}"]),
            ("another interpreter without NumPy",
             f"PYTHON_VERSION = ({this[0]}, {this[1]})\nPYTHON_EXECUTABLE = '/opt/other/python3'\n",
             "import sys; sys.modules['numpy'] = None; import waveform_extract",
             ["needs NumPy", f"built for Python {this[0]}.{this[1]} (/opt/other/python3)",
              "run it with /opt/other/python3"]),
            ("its own interpreter without NumPy",
             f"PYTHON_VERSION = ({this[0]}, {this[1]})\nPYTHON_EXECUTABLE = {sys.executable!r}\n",
             "import sys; sys.modules['numpy'] = None; import waveform_extract", ["python3-numpy"]),
        ]
        for what, built, code, said in cases:
            with self.subTest(what):
                out = self.import_copy(built, code)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("ImportError", out.stderr)
                for text in said:
                    self.assertIn(text, out.stderr)
        self.assertEqual(self.import_copy(f"PYTHON_VERSION = ({this[0]}, {this[1]})\nPYTHON_EXECUTABLE = "
                                          f"{sys.executable!r}\n", "import waveform_extract").returncode, 0)


if __name__ == "__main__":
    unittest.main()
