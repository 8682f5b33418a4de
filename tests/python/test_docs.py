"""The Python examples of docs/python.md and README.md, each run on its own
(a fresh namespace per block: no names carried from one to the next), in a
folder that holds what the document says. Each example asserts what it
shows; the tests below check its results against the tools as well.

docs/python.md marks its blocks by what they need: ```python test (the
recording run42.wfm), container (its containers in images/), pandas, dask
(run as a script of its own: Dask's process scheduler starts new Python
processes that import it), torch and container-torch. A class whose package
is not installed skips, and ctest shows it as skipped.

Run by ctest with the environment of test_waveform_extract.py.
"""
import ast
import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import tifffile

import waveform_extract as wx

EXTRACT = os.environ["WFX_EXTRACT"]
MAKE_RECORDING = os.environ["WFX_MAKE_RECORDING"]
DOC = os.environ.get("WFX_PYTHON_DOC", "")
README = os.environ.get("WFX_README", "")

SMALL = ["--channels", "4", "--image-channels", "3", "--window", "64", "--band", "4:20", "--windows", "4:8"]


def installed(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False


def doc_blocks(kind):
    with open(DOC) as f:
        return re.findall(r"```python " + kind + r"\n(.*?)```", f.read(), re.S)


def run(properties):
    out = subprocess.run([EXTRACT, "--propertiesFile", properties], check=True, capture_output=True, text=True)
    assert out.stdout.splitlines()[-1] == "Extraction script completed", out.stdout


class DocFolder:
    """A folder holding run42.wfm (80 events, the recording name run42),
    its containers in images/ and its TIFF files in tiffs/ (flat)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wfx-py-doc-")
        self.recording = os.path.join(self.dir, "run42.wfm")
        subprocess.run([MAKE_RECORDING, "--events", "80", "--seed", "5", *SMALL, "--name", "run42",
                        "--output", self.recording], check=True, capture_output=True)
        for folder, keys in (("images", "OUTPUT=hdf5\n"), ("tiffs", "IS_SORT=True\n")):
            props = os.path.join(self.dir, folder + ".properties")
            with open(props, "w") as f:
                f.write(f"KPX_FILE={self.recording}\nIMAGE_DIR={os.path.join(self.dir, folder)}\n"
                        f"NUM_EVENTS=1000\n{keys}")
            os.makedirs(os.path.join(self.dir, folder), exist_ok=True)
            run(props)

    def remove(self):
        shutil.rmtree(self.dir)

    def run_blocks(self, test, kind):
        """Each block of `kind` in a namespace of its own; their namespaces."""
        blocks = doc_blocks(kind)
        test.assertTrue(blocks, f"no ```python {kind} blocks in {DOC}")
        scopes = []
        cwd = os.getcwd()
        os.chdir(self.dir)
        try:
            for block in blocks:
                with test.subTest(block.splitlines()[0]):
                    test.assertIn("assert ", block, "an example asserts what it shows")
                    scope = {"__name__": "doc_example"}
                    with contextlib.redirect_stdout(io.StringIO()):
                        exec(compile(block, DOC, "exec"), scope)
                    scopes.append(scope)
        finally:
            os.chdir(cwd)
        return scopes


@unittest.skipUnless(DOC, "WFX_PYTHON_DOC not set")
class DocExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = DocFolder()

    @classmethod
    def tearDownClass(cls):
        cls.folder.remove()

    def test_recording_examples(self):
        scopes = self.folder.run_blocks(self, "test")
        batch = next(s["batch"] for s in scopes if "batch" in s)
        self.assertEqual(batch.dtype, np.float32)
        self.assertEqual(batch.shape[1:3], (3, 32))

    def test_container_examples(self):
        scopes = self.folder.run_blocks(self, "container")
        rec = wx.Recording(self.folder.recording)
        first = scopes[0]
        self.assertEqual(first["img"].tobytes(), rec.image(event_index=13).tobytes())
        self.assertEqual(first["first"].tobytes(), rec.image(int(first["table"]["position"][0])).tobytes())
        # One container: the events in index order, every one of them.
        np.testing.assert_array_equal(first["table"]["event_index"], np.sort(rec.event_indexes))
        live = first["live"]
        wanted = np.sort(np.concatenate([p for _, pop, p in rec.wells if pop == "Live/Singlets"]))
        np.testing.assert_array_equal(np.sort(live.table["position"]), wanted)
        self.assertEqual([img.tobytes() for img in first["three"]],
                         [rec.image(int(p)).tobytes() for p in first["table"]["position"][[0, 2, 4]]])
        # h5py alone: one event of the first container.
        h5 = next(s for s in scopes if "start" in s)
        self.assertEqual(h5["img"].tobytes(), rec.image(h5["position"]).tobytes())
        # The gallery: the picture of the population's first five events.
        gallery = next(s for s in scopes if "picture" in s)
        self.assertEqual(gallery["picture"].ndim, 2)
        self.assertTrue(os.path.getsize(os.path.join(self.folder.dir, "live.png")) > 0)

    def test_file_names_are_those_the_tool_writes(self):
        with open(DOC) as f:
            doc = f.read()
        written = set(os.listdir(os.path.join(self.folder.dir, "tiffs"))) | \
            set(os.listdir(os.path.join(self.folder.dir, "images")))
        named = set(re.findall(r"run42_[A-Za-z0-9_]*?\d{8}\.(?:tiff|h5)", doc))
        self.assertTrue(named)
        # run42_00010000.h5 would be the second block's: this recording has one.
        self.assertEqual({n for n in named if n not in written}, {"run42_00010000.h5"})


@unittest.skipUnless(DOC, "WFX_PYTHON_DOC not set")
@unittest.skipUnless(installed("pandas"), "pandas is not installed (python3-pandas)")
class DocPandasExample(unittest.TestCase):
    def test_pandas_example(self):
        folder = DocFolder()
        try:
            scope = folder.run_blocks(self, "pandas")[0]
            counts = scope["events_per_population"]
            with wx.Containers(os.path.join(folder.dir, "images")) as c:
                for population, n in counts.items():
                    self.assertEqual(n, len(c.population(population)))
        finally:
            folder.remove()


@unittest.skipUnless(DOC, "WFX_PYTHON_DOC not set")
@unittest.skipUnless(installed("dask"), "Dask is not installed (python3-dask)")
class DocDaskExample(unittest.TestCase):
    def test_per_population_channel_means(self):
        folder = DocFolder()
        try:
            blocks = doc_blocks("dask")
            self.assertEqual(len(blocks), 1)
            self.assertIn('if __name__ == "__main__":', blocks[0])
            script = os.path.join(folder.dir, "means.py")
            with open(script, "w") as f:
                f.write(blocks[0])
            out = subprocess.run([sys.executable, script], cwd=folder.dir, capture_output=True, text=True,
                                 timeout=300)
            self.assertEqual(out.returncode, 0, out.stderr)
            printed = {}
            for line in out.stdout.splitlines():
                population, count, means = line.split(" ", 2)
                printed[population] = (int(count), ast.literal_eval(means))
            # The same means, computed here event by event.
            with wx.Containers(os.path.join(folder.dir, "images")) as c:
                wanted = {}
                for record, img in zip(c.table, c):
                    total, n = wanted.get(str(record["population"]), (0.0, 0))
                    wanted[str(record["population"])] = (total + img.mean(axis=(1, 2), dtype=np.float64), n + 1)
                self.assertEqual(set(printed), set(wanted))
                for population, (total, n) in wanted.items():
                    self.assertEqual(printed[population][0], n, population)
                    got = [printed[population][1][name] for name in c.channel_names]
                    np.testing.assert_allclose(got, total / n, rtol=1e-12, err_msg=population)
        finally:
            folder.remove()


@unittest.skipUnless(DOC, "WFX_PYTHON_DOC not set")
@unittest.skipUnless(installed("torch"), "PyTorch is not installed (torch): its examples are skipped")
class DocTorchExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = DocFolder()

    @classmethod
    def tearDownClass(cls):
        cls.folder.remove()

    def test_recording_dataset(self):
        scope = self.folder.run_blocks(self, "torch")[0]
        self.assertEqual(tuple(scope["first"].shape[:3]), (8, 3, 16))

    def test_container_dataset(self):
        scope = self.folder.run_blocks(self, "container-torch")[0]
        self.assertEqual(len(scope["dataset"]), len(wx.Containers(os.path.join(self.folder.dir, "images"))
                                                    .population("Live/Singlets")))


@unittest.skipUnless(README, "WFX_README not set")
class ReadmeExamples(unittest.TestCase):
    """The Python examples of README.md, as written, each on its own, in a
    folder that holds what ./scripts/demo makes: demo/demo.wfm, made with
    the demo's own make-recording options, extracted into demo/images."""

    def test_examples_run_on_the_demo(self):
        with open(os.path.join(os.path.dirname(README), "scripts", "demo")) as f:
            demo = f.read()
        m = re.search(r'make-recording"\s+(.*?)\s+--output', demo, re.S)
        self.assertIsNotNone(m, "no make-recording call in scripts/demo")
        options = m.group(1).replace("\\\n", " ").split()
        with open(README) as f:
            blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
        self.assertGreaterEqual(len(blocks), 2, "the README's tifffile and module examples")
        with tempfile.TemporaryDirectory(prefix="wfx-readme-") as top:
            os.makedirs(os.path.join(top, "demo"))
            recording = os.path.join(top, "demo", "demo.wfm")
            subprocess.run([MAKE_RECORDING, *options, "--output", recording], check=True, capture_output=True)
            images = os.path.join(top, "demo", "images")
            props = os.path.join(top, "demo", "demo.properties")
            with open(props, "w") as f:
                f.write(f"KPX_FILE={recording}\nIMAGE_DIR={images}\nNUM_EVENTS=200\nIS_SORT=False\n")
            run(props)
            cwd = os.getcwd()
            os.chdir(top)
            scopes = []
            try:
                for block in blocks:
                    with self.subTest(block.splitlines()[0]):
                        self.assertIn("assert ", block, "an example asserts what it shows")
                        scope = {}
                        exec(compile(block, README, "exec"), scope)
                        scopes.append(scope)
            finally:
                os.chdir(cwd)
            rec = wx.Recording(recording)
            with_stack = [s for s in scopes if "stack" in s]
            self.assertEqual(len(with_stack), 1)
            s = with_stack[0]
            # The tifffile example read the pages the module images, bit for bit.
            self.assertEqual(s["stack"].tobytes(), rec.image(event_index=0).tobytes())
            self.assertEqual(s["names"], rec.channel_names)
            self.assertEqual(s["fitc"].tobytes(), rec.image(event_index=0)[rec.channel_names.index("FITC-0")].tobytes())
            with_rec = [s for s in scopes if "same" in s]
            self.assertEqual(len(with_rec), 1)
            self.assertEqual(with_rec[0]["img"].tobytes(), rec.image(len(rec) - 1).tobytes())  # the loop's last
            with tifffile.TiffFile(os.path.join(top, s["path"])) as tif:
                self.assertEqual(len(tif.pages), len(rec.channel_names))


if __name__ == "__main__":
    unittest.main()
