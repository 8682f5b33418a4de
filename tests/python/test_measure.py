"""waveform-measure: the measurements against make-recording's truth, the
three table files read back by readers we did not write (NumPy for the
CSV, the npm registry's `fcs` package for FCS, anndata for .h5ad), the
same table from a recording, its containers and its TIFF files with any
number of threads and shares, and the errors of bad input.

Run by ctest with the environment of test_waveform_extract.py.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import numpy as np

EXTRACT = os.environ["WFX_EXTRACT"]
MAKE_RECORDING = os.environ["WFX_MAKE_RECORDING"]
MEASURE = os.environ["WFX_MEASURE"]
READ_FCS = os.environ["WFX_READ_FCS"]

POPULATIONS = "Live:0.4,Dead:0.3,Debris:0.3"
IDENTITY = ["event_id", "event_index", "position", "well_id", "population"]


def make(path, *options, truth=None):
    args = [MAKE_RECORDING, "--output", path, *options]
    if truth:
        args += ["--truth", truth]
    subprocess.run(args, check=True, capture_output=True)


def measure(source, output, *options, check=True):
    out = subprocess.run([MEASURE, "--output", output, *options, source], capture_output=True, text=True)
    if check:
        assert out.returncode == 0, out.stderr
    return out


def extract(recording, images, lines=""):
    props = images + ".properties"
    with open(props, "w") as f:
        f.write(f"KPX_FILE={recording}\nIMAGE_DIR={images}\nNUM_EVENTS=1000000\n{lines}")
    os.makedirs(images, exist_ok=True)
    out = subprocess.run([EXTRACT, "--propertiesFile", props], check=True, capture_output=True, text=True)
    assert out.stdout.splitlines()[-1] == "Extraction script completed", out.stdout


def read_csv(path):
    """(header, identity text columns, values as float64) by NumPy."""
    with open(path) as f:
        header = f.readline().rstrip("\n").split(",")
    text = np.genfromtxt(path, delimiter=",", skip_header=1, dtype=str, usecols=range(5), ndmin=2)
    values = np.genfromtxt(path, delimiter=",", skip_header=1, dtype=np.float64, ndmin=2)
    return header, text, values


def names_of(header):
    """The measurement names of a CSV header, without their units."""
    return [h.rsplit(" (", 1)[0] for h in header[5:]]


def truth_table(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split(",")
    values = np.genfromtxt(path, delimiter=",", skip_header=1, dtype=np.float64, ndmin=2)
    return header, values


class AgainstTheTruth(unittest.TestCase):
    """One table of recordings: each measured from the recording (with its
    noise) and from its noise-free truth images, against the truth that
    make-recording wrote beside them."""

    CASES = {
        # name: (make-recording options, least correlation of the areas)
        "populations": (["--populations", POPULATIONS], 0.95),
        "noisy": (["--populations", POPULATIONS, "--noise", "30"], 0.95),
        "narrow images": (["--populations", POPULATIONS, "--window", "64", "--band", "4:12", "--windows", "20:40"], 0.9),
        "one channel": (["--channels", "1", "--image-channels", "1"], 0.95),
        "short windows": (["--populations", POPULATIONS, "--window", "32", "--windows", "30:60"], 0.95),
    }

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-measure-truth-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def tables(self, name, options):
        base = os.path.join(self.dir, name.replace(" ", "_"))
        truth = base + "-truth"
        make(base + ".rec", "--events", "120", "--plate", "96", *options, truth=truth)
        measure(base + ".rec", base + ".csv")
        measure(truth, base + "-truth.csv", "--recording", base + ".rec")
        return read_csv(base + ".csv"), read_csv(base + "-truth.csv"), truth_table(os.path.join(truth, "truth.csv"))

    def test_measurements_follow_the_truth(self):
        for name, (options, least) in self.CASES.items():
            with self.subTest(recording=name):
                (header, text, noisy), (_, truth_text, clean), (theader, truth) = self.tables(name, options)
                names = names_of(header)
                col = {n: 5 + i for i, n in enumerate(names)}
                tcol = {n: i for i, n in enumerate(theader)}
                # Rows in the same order: by event index.
                np.testing.assert_array_equal(noisy[:, 1], truth[:, tcol["event_index"]])
                np.testing.assert_array_equal(clean[:, 1], truth[:, tcol["event_index"]])
                for label, table in (("recording", noisy), ("truth images", clean)):
                    self.assertTrue(np.all(table[:, col["cell_found"]] == 1), label)
                    area = table[:, col["area_px"]]
                    true_area = truth[:, tcol["true_area_px"]]
                    self.assertGreaterEqual(np.corrcoef(area, true_area)[0, 1], least, label)
                    # Centroids where the cell is.
                    self.assertLess(np.median(np.abs(table[:, col["centroid_row"]] - truth[:, tcol["true_centroid_row"]])), 1.0)
                    self.assertLess(np.median(np.abs(table[:, col["centroid_col"]] - truth[:, tcol["true_centroid_col"]])), 1.0)
                    for t in theader:
                        if not t.startswith("true_mean ") or t == theader[7]:
                            continue  # the light loss's mean is its background less the cell
                        channel = t[len("true_mean "):]
                        r = np.corrcoef(table[:, col[channel + " mean"]], truth[:, tcol[t]])[0, 1]
                        self.assertGreaterEqual(r, 0.95, f"{label}, {channel}")

    def test_the_mask_of_a_truth_image_is_the_cells_footprint(self):
        # Cells of the generator's default size, noise-free: the mask holds
        # the footprint's pixels to within a few percent.
        (header, _, _), (_, _, clean), (theader, truth) = self.tables("default", [])
        col = {n: 5 + i for i, n in enumerate(names_of(header))}
        ratio = clean[:, col["area_px"]] / truth[:, theader.index("true_area_px")]
        self.assertLess(np.max(np.abs(ratio - 1)), 0.2, ratio)
        self.assertLess(abs(np.median(ratio) - 1), 0.1, ratio)

    def test_populations_separate_in_their_channel(self):
        # Each population is bright in a channel of its own (make-recording
        # gives it 10 times the others' brightness there): its in-cell mean
        # stands at least 4 times above each other population's there,
        # where the whole tile's mean mixes size and background in.
        (header, text, noisy), _, _ = self.tables("separation", ["--populations", POPULATIONS])
        names = names_of(header)
        pops = text[:, 4]
        channels = [n[: -len(" mean")] for n in names if n.endswith(" mean")][1:]
        for k, pop in enumerate(["Live", "Dead", "Debris"]):
            channel = channels[k]
            values = noisy[:, 5 + names.index(channel + " mean")]
            mine = np.median(values[pops == pop])
            for other in {"Live", "Dead", "Debris"} - {pop}:
                self.assertGreater(mine, 4 * np.median(values[pops == other]), (pop, channel, other))


class TableFiles(unittest.TestCase):
    """The CSV by NumPy, the FCS file by the npm `fcs` package, the .h5ad by
    anndata: the same values, the same identities."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-measure-files-")
        cls.recording = os.path.join(cls.dir, "rec.wfm")
        # A population name with the FCS delimiter in it.
        make(cls.recording, "--events", "90", "--plate", "96", "--populations", "Live:0.5,Dead|Dying:0.3,Debris:0.2",
             "--window", "64", "--windows", "12:30")
        cls.out = {}
        for ext in ("csv", "fcs", "h5ad"):
            cls.out[ext] = os.path.join(cls.dir, "table." + ext)
            measure(cls.recording, cls.out[ext], "--pixel-height", "0.5")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def csv(self):
        return read_csv(self.out["csv"])

    def test_csv_has_units_in_its_names_and_a_row_per_event(self):
        header, text, values = self.csv()
        self.assertEqual(header[:5], IDENTITY)
        self.assertIn("area_px (px)", header)
        self.assertIn("area_um2 (um2)", header)
        self.assertEqual(len(values), 90)
        np.testing.assert_array_equal(values[:, 2], np.arange(90))  # positions, in order
        names = names_of(header)
        area, um2 = values[:, 5 + names.index("area")], values[:, 5 + names.index("area_um2")]
        np.testing.assert_allclose(um2, area * 0.25)

    def test_fcs_read_by_the_npm_reader(self):
        modules = os.environ.get("NODE_PATH", "")
        if not shutil.which("node") or not os.path.exists(os.path.join(modules, "fcs", "package.json")):
            self.skipTest("node or the npm package fcs (scripts/install-deps puts it in build/npm) is missing")
        out = subprocess.run(["node", READ_FCS, self.out["fcs"]], check=True, capture_output=True, text=True)
        fcs = json.loads(out.stdout)
        text = fcs["text"]
        header, ids, values = self.csv()
        names = names_of(header)
        self.assertEqual(text["$DATATYPE"], "F")
        self.assertEqual(int(text["$TOT"]), len(values))
        params = int(text["$PAR"])
        self.assertEqual(params, 4 + len(names))
        self.assertEqual([text[f"$P{p}N"] for p in range(1, params + 1)], ["event_index", "position", "well", "population"] + names)
        self.assertEqual(text["$P6S"], "px")
        events = np.array([[np.nan if v is None else v for v in e] for e in fcs["events"]], dtype=np.float64)
        np.testing.assert_array_equal(events[:, 4:].astype(np.float32), values[:, 5:].astype(np.float32))
        np.testing.assert_array_equal(events[:, 0], values[:, 1])
        np.testing.assert_array_equal(events[:, 1], values[:, 2])
        # Wells and populations as codes from 1, their names in keywords.
        wells = [text[f"WELL{int(c)}"] for c in events[:, 2]]
        pops = [text[f"POPULATION{int(c)}"] for c in events[:, 3]]
        self.assertEqual(wells, list(ids[:, 3]))
        self.assertEqual(pops, list(ids[:, 4]))
        self.assertIn("Dead|Dying", pops)

    def test_h5ad_read_by_anndata(self):
        try:
            import anndata
        except ImportError:
            self.skipTest("anndata is not installed")
        a = anndata.read_h5ad(self.out["h5ad"])
        header, ids, values = self.csv()
        names = names_of(header)
        self.assertEqual(a.shape, (len(values), len(names)))
        self.assertEqual(list(a.var_names), names)
        np.testing.assert_array_equal(a.X, values[:, 5:].astype(np.float32))
        np.testing.assert_array_equal(a.obs["event_id"].to_numpy(), values[:, 0].astype(np.uint64))
        np.testing.assert_array_equal(a.obs["position"].to_numpy(), values[:, 2])
        self.assertEqual(list(a.obs_names), [str(int(v)) for v in values[:, 1]])
        self.assertEqual(str(a.obs["well_id"].dtype), "category")
        self.assertEqual(list(a.obs["population"].astype(str)), list(ids[:, 4]))
        self.assertEqual(list(a.obs["well_id"].astype(str)), list(ids[:, 3]))
        self.assertEqual(a.var.loc["BF mean", "channel"], "BF")
        self.assertEqual(a.var.loc["BF mean", "quantity"], "mean")
        self.assertEqual(a.uns["recording_name"], "synthetic")
        self.assertEqual(a.uns["pixel_height_um"], 0.5)

    def test_h5ad_written_again_has_the_same_bytes(self):
        # The library stamps objects with the second they were made unless
        # told not to: write again in a later second, and compare.
        time.sleep(1.05 - time.time() % 1)
        again = os.path.join(self.dir, "again.h5ad")
        measure(self.recording, again, "--pixel-height", "0.5")
        with open(self.out["h5ad"], "rb") as f, open(again, "rb") as g:
            self.assertTrue(f.read() == g.read(), "the .h5ad file differs from the same table written before")


class Sources(unittest.TestCase):
    """The same table from the recording, its containers and its TIFF files,
    with THREADS 1 and 2, and from the shares of a SHARD run."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-measure-sources-")
        cls.recording = os.path.join(cls.dir, "rec.wfm")
        make(cls.recording, "--events", "60", "--populations", POPULATIONS, "--window", "64", "--windows", "12:30")
        cls.tiffs = os.path.join(cls.dir, "tiffs")
        extract(cls.recording, cls.tiffs)
        cls.containers = os.path.join(cls.dir, "containers")
        extract(cls.recording, cls.containers, "OUTPUT=hdf5\n")
        cls.shards = os.path.join(cls.dir, "shards")
        for i in (0, 1):
            extract(cls.recording, cls.shards, f"SHARD={i}/2\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def table(self, name, source, *options):
        path = os.path.join(self.dir, name + ".csv")
        measure(source, path, *options)
        with open(path) as f:
            return f.read()

    def test_every_source_and_thread_count_gives_one_table(self):
        expected = self.table("recording", self.recording)
        self.assertEqual(len(expected.splitlines()), 61)
        for name, source, options in [
            ("recording-2", self.recording, ["--threads", "2"]),
            ("recording-3", self.recording, ["--threads", "3"]),
            ("containers", self.containers, []),
            ("containers-2", self.containers, ["--threads", "2"]),
            ("tiffs", self.tiffs, ["--recording", self.recording]),
            ("tiffs-2", self.tiffs, ["--recording", self.recording, "--threads", "2"]),
            ("shards", self.shards, ["--recording", self.recording]),
        ]:
            with self.subTest(source=name):
                self.assertEqual(self.table(name, source, *options), expected)

    def test_a_choice_is_the_rows_of_its_wells(self):
        every = self.table("all", self.recording).splitlines()
        for options in (["--population", "Dead"], ["--well", "A01,A02"], ["--population", "Live", "--well", "A02"]):
            with self.subTest(options=options):
                header = every[0]
                rows = [r for r in every[1:] if self.keep(r, options)]
                self.assertTrue(rows)
                for source, extra in ((self.recording, []), (self.containers, [])):
                    got = self.table("chosen", source, *extra, *options).splitlines()
                    self.assertEqual(got, [header] + rows)

    @staticmethod
    def keep(row, options):
        fields = row.split(",")
        wells = pops = None
        for k in range(0, len(options), 2):
            if options[k] == "--population":
                pops = options[k + 1].split(",")
            else:
                wells = options[k + 1].split(",")
        return (pops is None or fields[4] in pops) and (wells is None or fields[3] in wells)


class PythonTables(unittest.TestCase):
    """Recording.measure and Containers.measure: the table waveform-measure
    writes, as a structured array, a DataFrame and an AnnData object."""

    @classmethod
    def setUpClass(cls):
        import waveform_extract as wx
        cls.wx = wx
        cls.dir = tempfile.mkdtemp(prefix="wfx-measure-python-")
        cls.recording = os.path.join(cls.dir, "rec.wfm")
        make(cls.recording, "--events", "50", "--populations", POPULATIONS, "--window", "64", "--windows", "12:30")
        cls.containers = os.path.join(cls.dir, "containers")
        extract(cls.recording, cls.containers, "OUTPUT=hdf5\n")
        cls.csv = os.path.join(cls.dir, "table.csv")
        measure(cls.recording, cls.csv)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_the_tables_are_the_tools(self):
        header, ids, values = read_csv(self.csv)
        names = names_of(header)
        with self.wx.Recording(self.recording) as rec, self.wx.Containers(self.containers) as cont:
            tables = {"recording": rec.measure(), "recording, 2 threads": rec.measure(threads=2),
                      "containers": cont.measure()}
        for what, t in tables.items():
            with self.subTest(what):
                self.assertIsInstance(t, self.wx.Measurements)
                self.assertEqual(t.measurement_names, names)
                self.assertEqual(list(t.dtype.names), IDENTITY + names)
                np.testing.assert_array_equal(np.column_stack([t[n] for n in names]), values[:, 5:])
                np.testing.assert_array_equal(t["event_id"], values[:, 0].astype(np.uint64))
                self.assertEqual(list(t["population"]), list(ids[:, 4]))
                self.assertEqual(list(t["well_id"]), list(ids[:, 3]))

    def test_a_views_table_is_the_recordings_for_its_events(self):
        """RecordingView.measure: the recording's rows of the view's events,
        in position order, whatever made the view; populations= and wells=
        choose among them."""
        with self.wx.Recording(self.recording) as rec:
            every = rec.measure()
            wells = rec.wells.ids()
            views = {
                "a population": (rec.population("Dead"), every["population"] == "Dead"),
                "a well": (rec.wells(wells[0]), every["well_id"] == wells[0]),
                "a view's view": (rec.population(["Live", "Debris"]).wells(wells[1]),
                                  np.isin(every["population"], ["Live", "Debris"]) & (every["well_id"] == wells[1])),
                "a choice in a view": (rec.population(["Live", "Dead"]), every["population"] == "Live"),
            }
            for what, (view, rows) in views.items():
                with self.subTest(what):
                    self.assertTrue(rows.any())
                    t = view.measure(populations="Live", threads=2) if what == "a choice in a view" else view.measure()
                    self.assertIsInstance(t, self.wx.Measurements)
                    self.assertEqual(t.dtype, every.dtype)
                    np.testing.assert_array_equal(t["position"], every["position"][rows])
                    np.testing.assert_array_equal(t["position"], view.positions[np.isin(view.positions, t["position"])])
                    for name in every.dtype.names:
                        np.testing.assert_array_equal(t[name], every[name][rows], err_msg=name)
            with self.assertRaises(self.wx.MissingKeyError):
                rec.population("Dead").measure(populations="Nobody")

    def test_a_choice_frames_and_anndata(self):
        with self.wx.Recording(self.recording) as rec:
            dead = rec.measure(populations="Dead")
            every = rec.measure()
        self.assertTrue(len(dead) > 0)
        self.assertEqual(set(dead["population"]), {"Dead"})
        np.testing.assert_array_equal(dead["event_index"], every["event_index"][every["population"] == "Dead"])
        try:
            import pandas  # noqa: F401
        except ImportError:
            self.skipTest("pandas is not installed")
        frame = every.to_frame()
        self.assertEqual(len(frame), len(every))
        self.assertEqual(str(frame["population"].dtype), "category")
        np.testing.assert_array_equal(frame["area"].to_numpy(), every["area"])
        try:
            import anndata  # noqa: F401
        except ImportError:
            self.skipTest("anndata is not installed")
        a = every.to_anndata()
        self.assertEqual(a.shape, (len(every), len(every.measurement_names)))
        np.testing.assert_array_equal(a.X[:, every.measurement_names.index("area")], every["area"].astype(np.float32))
        self.assertEqual(a.var.loc["BF mean", "channel"], "BF")


class BadInput(unittest.TestCase):
    """Clear errors, and nothing at the output's name (nor a temporary
    beside it)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wfx-measure-bad-")
        cls.recording = os.path.join(cls.dir, "rec.wfm")
        make(cls.recording, "--events", "30", "--window", "64", "--windows", "12:20")
        cls.containers = os.path.join(cls.dir, "containers")
        extract(cls.recording, cls.containers, "OUTPUT=hdf5\n")
        cls.damaged = os.path.join(cls.dir, "damaged")
        shutil.copytree(cls.containers, cls.damaged)
        import h5py
        (name,) = [n for n in os.listdir(cls.damaged) if n.endswith(".h5")]
        with h5py.File(os.path.join(cls.damaged, name), "r+") as f:
            images = f["images"]
            images[5, 0, 3] = images[5, 0, 3] + 1.0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_errors_leave_nothing_at_the_name(self):
        out_dir = os.path.join(self.dir, "out")
        os.makedirs(out_dir, exist_ok=True)
        cases = [
            # (what, source, output, options, status, words in the message)
            ("damaged container", self.damaged, "t.csv", [], 1, "do not match their checksum"),
            ("unknown population", self.recording, "t.csv", ["--population", "Nobody"], 1, "Nobody"),
            ("empty choice", self.recording, "t.fcs", ["--population", "Singlets", "--well", "A01"], 1, "holds no event"),
            ("folder that does not exist", self.recording, os.path.join("missing", "t.h5ad"), [], 1, "missing"),
            ("unknown extension", self.recording, "t.xlsx", [], 1, ".csv, .fcs or .h5ad"),
            ("TIFF folder without its recording", os.path.join(self.dir, "out"), "t.csv", [], 1, "--recording"),
            ("no output", self.recording, "", [], 2, "--output"),
        ]
        for what, source, output, options, status, words in cases:
            with self.subTest(what):
                target = os.path.join(out_dir, output) if output else ""
                out = measure(source, target, *options, check=False)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertIn(words, out.stderr)
                self.assertEqual(out.stdout, "")
                self.assertEqual(os.listdir(out_dir), [])

    def test_a_failed_run_keeps_the_table_that_stood_there(self):
        out = os.path.join(self.dir, "kept.csv")
        measure(self.recording, out)
        with open(out) as f:
            before = f.read()
        failed = measure(self.damaged, out, check=False)
        self.assertEqual(failed.returncode, 1)
        with open(out) as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["rec.wfm", "containers", "containers.properties",
                                                                "damaged", "kept.csv"]))


if __name__ == "__main__":
    unittest.main()
