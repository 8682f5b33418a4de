"""The table of measurements (waveform-measure's, in memory): a NumPy
structured array with a field per column, one record per event, which
to_frame() makes a pandas DataFrame and to_anndata() an AnnData object."""
import os

import numpy as np

from . import _core

IDENTITY = [("event_id", np.uint64), ("event_index", np.uint64), ("position", np.int64),
            ("well_id", object), ("population", object)]


class Measurements(np.ndarray):
    """One record per event: event_id, event_index, position, well_id,
    population, then the measurements (float64; NaN where there is none,
    as for the shape of an event without a cell). `columns` describes the
    measurements: (name, unit, channel, quantity) each."""

    def __array_finalize__(self, obj):
        if obj is not None:
            self.columns = getattr(obj, "columns", [])
            self.facts = getattr(obj, "facts", {})

    @property
    def measurement_names(self):
        return [c[0] for c in self.columns]

    def to_frame(self):
        """A pandas DataFrame indexed by event index, well_id and population
        as categoricals."""
        import pandas as pd
        data = {name: np.asarray(self[name]) for name in self.dtype.names}
        frame = pd.DataFrame(data)
        for name in ("well_id", "population"):
            frame[name] = frame[name].astype("category")
        return frame.set_index("event_index", drop=False)

    def to_anndata(self):
        """AnnData with X the measurements (float32), obs the identity,
        var the measurements' channel, quantity and unit, uns the facts."""
        import anndata
        import pandas as pd
        names = self.measurement_names
        x = np.column_stack([np.asarray(self[n], dtype=np.float32) for n in names]) if len(self) else \
            np.zeros((0, len(names)), np.float32)
        obs = pd.DataFrame({n: np.asarray(self[n]) for n, _ in IDENTITY},
                           index=[str(int(i)) for i in self["event_index"]])
        for name in ("well_id", "population"):
            obs[name] = obs[name].astype("category")
        var = pd.DataFrame({"channel": [c[2] for c in self.columns], "quantity": [c[3] for c in self.columns],
                            "unit": [c[1] for c in self.columns]}, index=names)
        return anndata.AnnData(X=x, obs=obs, var=var, uns=dict(self.facts))


def measure(kind, path, recording="", populations=None, wells=None, threads=1, pixel_height=None, positions=None):
    """The table of `kind` ("recording" or "containers") at `path`; for a
    recording, `positions` (ascending relative positions) restricts it to
    those events (a view's)."""
    def names(v):
        if v is None:
            return []
        return [v] if isinstance(v, str) else list(v)
    if positions is not None:
        positions = np.asarray(positions, dtype=np.int64).tolist()
    raw = _core._measure(kind, os.fsdecode(path), os.fsdecode(recording or ""), names(populations), names(wells),
                         int(threads), pixel_height, positions)
    measured = list(raw["names"])
    dtype = np.dtype(IDENTITY + [(n, np.float64) for n in measured])
    n = len(raw["event_id"])
    table = _core._table_of(dtype, n)
    for name in ("event_id", "event_index", "position"):
        table[name] = raw[name]
    well_ids = np.array([w for w, _ in raw["wells"]] + [None], dtype=object)
    pops = np.array(list(raw["populations"]) + [None], dtype=object)
    table["well_id"] = well_ids[raw["well"]]  # -1: the None at the end
    table["population"] = pops[raw["population"]]
    values = raw["values"]
    for k, name in enumerate(measured):
        table[name] = values[:, k]
    out = table.view(Measurements)
    out.columns = list(zip(raw["names"], raw["units"], raw["channels"], raw["quantities"]))
    out.facts = {"recording_name": raw["recording_name"], "source": raw["source"],
                 "channel_names": list(raw["channel_names"]), "pixel_aspect": raw["pixel_aspect"]}
    if pixel_height is not None:
        out.facts["pixel_height_um"] = float(pixel_height)
    return out
