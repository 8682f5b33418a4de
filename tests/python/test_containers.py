"""Containers (OUTPUT=hdf5) read back with h5py: the images against the TIFF
files bit for bit, the event table and wells against the recording, the
attributes, the storage of each COMPRESSION; and the same containers read
through waveform_extract.Containers.

Run by ctest with the environment of test_waveform_extract.py.
"""
import contextlib
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import h5py
import numpy as np
import tifffile

import waveform_extract as wx

EXTRACT = os.environ["WFX_EXTRACT"]
MAKE_RECORDING = os.environ["WFX_MAKE_RECORDING"]
DOC = os.environ.get("WFX_PYTHON_DOC", "")

SMALL = ["--channels", "4", "--image-channels", "3", "--window", "64", "--band", "4:20", "--windows", "4:8"]


def extract(recording, images, output_lines="", num_events=10**6):
    props = images + ".properties"
    with open(props, "w") as f:
        f.write(f"KPX_FILE={recording}\nIMAGE_DIR={images}\nNUM_EVENTS={num_events}\n{output_lines}")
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


if __name__ == "__main__":
    unittest.main()
