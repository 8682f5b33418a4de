"""Recording: the compiled part's recording (imaging on the spot) with what
it shares with Containers: populations, wells and their views, the event
table, galleries; and RecordingView, the events of some populations or
wells of a recording."""
import os

import numpy as np

from . import _core
from ._views import Images, Wells, _Events, _integer

TABLE_DTYPE = np.dtype([
    ("event_id", np.uint64), ("event_index", np.uint64), ("position", np.int64),
    ("well_id", object), ("population", object),
])


class Recording(_core.Recording, _Events):
    __doc__ = _core.Recording.__doc__ + (
        "\n\nLike Containers: table (one row per event), populations, wells (and wells(ids)), "
        "population(names), table_frame() and gallery().")

    # The wells as the compiled part lists them, and each position's well.
    def _raw_wells(self):
        return _core.Recording.wells.__get__(self)

    def _labels(self):
        return [(w, p) for w, p, _ in self._raw_wells()]

    def _codes(self):
        raw = self._raw_wells()  # raises ValueError once closed
        codes = self.__dict__.get("_codes_cache")
        if codes is None:
            codes = np.full(len(self), -1, np.int64)
            for c, (_, _, positions) in enumerate(raw):
                codes[positions] = c
            codes.setflags(write=False)
            self.__dict__["_codes_cache"] = codes
        return codes

    def _indexes(self):
        return self.event_indexes

    def _image_at(self, k):
        return self.image(k)

    def _subset(self, places):
        return RecordingView(self, places)

    def _what(self):
        return "the recording"

    def _aspect(self):
        return 4.0 * self.pixel_aspect_ratio

    def _facts(self):
        return [("recording", self.name), ("path", os.fsdecode(self.path)), *self._summary()]

    def measure(self, populations=None, wells=None, *, threads=1, pixel_height=None):
        """Every chosen event imaged and measured, as waveform-measure
        measures it: a Measurements table (a NumPy structured array, with
        to_frame() and to_anndata()). populations and wells choose events as
        POPULATIONS and WELLS do; threads image and measure in parallel;
        pixel_height (µm) adds area_um2."""
        from ._measure import measure
        return measure("recording", self.path, "", populations, wells, threads, pixel_height)

    @property
    def wells(self):
        """(wellId, populationName, positions) per well of the metadata;
        positions are the relative positions of the events the well lists
        (int64, ascending). wells(ids) is the view of the events of one well
        id or several."""
        return Wells(self, self._raw_wells())

    @property
    def table(self):
        """One row per event by relative position: event_id, event_index,
        position, and the well_id and population of its well (None when no
        well lists it). A read-only NumPy structured array, made once."""
        codes = self._codes()
        table = self.__dict__.get("_table_cache")
        if table is None:
            labels = self._labels()
            table = _core._table_of(TABLE_DTYPE, len(self))
            table["event_id"] = self.event_ids
            table["event_index"] = self.event_indexes
            table["position"] = np.arange(len(self))
            table["well_id"] = np.array([w for w, _ in labels] + [None], dtype=object)[codes]
            table["population"] = np.array([p for _, p in labels] + [None], dtype=object)[codes]
            table.setflags(write=False)
            self.__dict__["_table_cache"] = table
        return table


Recording.__module__ = "waveform_extract"


class RecordingView(_Events):
    """The events of some populations or wells of a recording (what
    rec.population(...) and rec.wells(...) give), in position order:
    len(), view[i] (the image of its i-th event), view[selection] (an Images
    sequence), iteration, images(), positions, table, and the rest that
    Recording and Containers share."""

    def __init__(self, recording, places):
        self.recording = recording
        self._positions = np.asarray(places, dtype=np.int64)
        self._positions.setflags(write=False)

    @property
    def positions(self):
        """The relative positions of its events in the recording (int64, ascending)."""
        return self._positions

    @property
    def channel_names(self):
        return self.recording.channel_names

    @property
    def table(self):
        """The recording's table, the rows of these events."""
        out = self.recording.table[self._positions]
        out.setflags(write=False)
        return out

    def __len__(self):
        return len(self._positions)

    def image(self, i):
        """The image of its i-th event (negative counts from the end)."""
        i = _integer(i, "an event's place")
        n = len(self._positions)
        if not -n <= i < n:
            raise IndexError(f"event {i} is outside these {n} events")
        return self.recording.image(int(self._positions[i]))

    def images(self, selection=None, *, threads=1, window=0):
        """As Recording.images: yields (position, image) for its events at
        the places chosen (None: all of them), computed by worker threads."""
        return self.recording.images(self._positions[self._places(selection)], threads=threads, window=window)

    def __getitem__(self, key):
        if isinstance(key, (slice, list, range)) or (isinstance(key, np.ndarray) and key.ndim > 0):
            return Images(self.recording.image, self._positions[self._places(key)])
        return self.image(key)

    def __iter__(self):
        for _, image in self.recording.images(self._positions):
            yield image

    def __repr__(self):
        return f"<waveform_extract.RecordingView of {self.recording!r}: {len(self)} events>"

    def measure(self, populations=None, wells=None, *, threads=1, pixel_height=None):
        """Its events imaged and measured, as Recording.measure measures
        them (the same rows as the recording's table has for them, in
        position order): a Measurements table. populations and wells choose
        among its events as they do among the recording's."""
        from ._measure import measure
        return measure("recording", self.recording.path, "", populations, wells, threads, pixel_height,
                       positions=self._positions)

    def _labels(self):
        return self.recording._labels()

    def _codes(self):
        return self.recording._codes()[self._positions]

    def _indexes(self):
        return self.recording.event_indexes[self._positions]

    def _image_at(self, k):
        return self.recording.image(int(self._positions[k]))

    def _subset(self, places):
        return RecordingView(self.recording, self._positions[places])

    def _what(self):
        return self.recording._what()

    def _aspect(self):
        return self.recording._aspect()

    def _facts(self):
        return [("recording", self.recording.name), *self._summary()]


RecordingView.__module__ = "waveform_extract"
