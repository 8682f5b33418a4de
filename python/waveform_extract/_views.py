"""What a Recording and Containers (and their views) share: their wells
and populations, views of some populations or wells (with the command
line's hints for a name that is not there), the event table as a pandas
DataFrame, galleries and their notebook display; and Images, the lazy
sequence that images(selection) and x[selection] return.

A class that mixes in _Events says what it holds through:
    _labels()        (well id, population) of every well, by well number
    _codes()         the well number of each of its events, -1 for none
    _indexes()       the event index of each of its events (uint64)
    _image_at(k)     the image of its k-th event
    _subset(places)  a view of its events at `places` (int64, ascending)
    _what()          "these containers", "the recording": for messages
    _facts()         (name, value) pairs for its notebook display
    _aspect()        how many times as wide as high a pixel is
and channel_names.
"""
import base64
import html
import operator

import numpy as np

from ._core import _gallery

# How many names a message about an unknown one lists, as the command line.
_NAMES_SHOWN = 20


def _hint_form(name):
    """A name as it compares for a hint, as the command line folds it:
    ASCII letters in upper case, "/" and "\\" as "_" (the way the extracted
    files' names write them)."""
    out = []
    for ch in name:
        if "a" <= ch <= "z":
            ch = ch.upper()
        out.append("_" if ch in "/\\" else ch)
    return "".join(out)


def _unknown(name, names, what, owner):
    """The KeyError for a population or well id that no well has: the
    names there are, and the one it probably means."""
    message = f"no well of {owner} has the {what} {name!r}; "
    if not names:
        return KeyError(message + f"there are no {what}s")
    # Names as Python writes them (str(KeyError) is the message's repr,
    # which keeps single quotes as they are when there are no others).
    shown = ", ".join(repr(n) for n in names[:_NAMES_SHOWN])
    more = f" and {len(names) - _NAMES_SHOWN} more" if len(names) > _NAMES_SHOWN else ""
    message += f"its {what}s: {shown}{more}"
    folded = _hint_form(name) if isinstance(name, str) else None
    meant = next((n for n in names if folded is not None and _hint_form(n) == folded), None)
    if meant is not None:
        message += f"; did you mean {meant!r}?"
    return KeyError(message)


def _names(value, what):
    """One name (a str) or several (an iterable of str), as a list."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, bytes) or not hasattr(value, "__iter__"):
        raise TypeError(f"{what} must be a name (str) or several, not {type(value).__name__}")
    out = list(value)
    for v in out:
        if not isinstance(v, str):
            raise TypeError(f"{what} must be names (str), not {type(v).__name__}")
    return out


def _distinct(values):
    seen, out = set(), []
    for v in values:
        if v is not None and v not in seen:
            seen.add(v)
            out.append(v)
    return out


def fit_rows(image, rows):
    """An image (pages, rows, columns) brought to `rows` rows: its central
    rows when it is taller, zero rows added below when it is shorter, so
    that images of unequal height stack into one batch."""
    rows = operator.index(rows)
    if rows < 0:
        raise ValueError(f"rows must not be negative, not {rows}")
    have = image.shape[-2]
    if have >= rows:
        top = (have - rows) // 2
        return image[..., top:top + rows, :]
    pad = [(0, 0)] * image.ndim
    pad[-2] = (0, rows - have)
    return np.pad(image, pad)


class Images:
    """The images of chosen events, read when used: len(), iteration (one
    image at a time, so memory stays that of one image however many events
    are chosen), images[k] (one image, read then) and images[a:b] (another
    such sequence). list(images) reads them all into a list."""

    __slots__ = ("_read", "_keys")

    def __init__(self, read, keys):
        self._read, self._keys = read, keys

    def __len__(self):
        return len(self._keys)

    def __iter__(self):
        read = self._read
        for key in self._keys.tolist():
            yield read(key)

    def __getitem__(self, k):
        if isinstance(k, slice):
            return Images(self._read, self._keys[k])
        k = operator.index(k)
        if not -len(self._keys) <= k < len(self._keys):
            raise IndexError(f"image {k} is outside these {len(self._keys)} images")
        return self._read(int(self._keys[k]))

    def __repr__(self):
        return f"<waveform_extract.Images: {len(self._keys)} images, read when used>"


Images.__module__ = "waveform_extract"


class Wells(list):
    """(well id, population, places) for every well: the places of its
    events in the object it came from (what x[i] takes; for a Recording,
    relative positions), int64, ascending. Called with one well id or
    several, it is the view of their events: x.wells(["A01", "B02"])."""

    def __init__(self, owner, items):
        super().__init__(items)
        self._owner = owner

    def __call__(self, ids):
        return self._owner._wells_view(ids)

    def ids(self):
        """The distinct well ids, in the wells' order."""
        return _distinct(w for w, _, _ in self)


Wells.__module__ = "waveform_extract"


class _Events:
    """The shared part of Recording, Containers and their views."""

    @property
    def populations(self):
        """The distinct population names of the wells that hold events of
        this object, in the wells' order."""
        labels = self._labels()
        held = np.unique(self._codes())
        return _distinct(labels[int(c)][1] for c in held[held >= 0])

    @property
    def wells(self):
        """(well id, population, places) for every well, the places of its
        events here (int64, ascending; none for a well that holds none);
        wells(ids) is the view of the events of one well id or several."""
        codes = self._codes()
        order = np.argsort(codes, kind="stable")
        bounds = np.searchsorted(codes[order], np.arange(len(self._labels()) + 1))
        items = []
        for c, (well_id, population) in enumerate(self._labels()):
            places = order[bounds[c]:bounds[c + 1]].astype(np.int64)
            places.setflags(write=False)
            items.append((well_id, population, places))
        return Wells(self, items)

    def _chosen(self, names, part, what):
        """The well numbers whose `part` (0: well id, 1: population) is one
        of `names`; KeyError with hints for a name no well has."""
        labels = self._labels()
        have = _distinct(label[part] for label in labels)
        known = set(have)
        for name in names:
            if name not in known:
                raise _unknown(name, have, what, self._what())
        wanted = set(names)
        codes = [c for c, label in enumerate(labels) if label[part] in wanted]
        return np.asarray(codes, dtype=np.int64)

    def population(self, names):
        """A view of the events of one population (the wells'
        populationName) or several, in the same order; KeyError, with the
        populations there are and the one probably meant, for a name that no
        well has."""
        codes = self._chosen(_names(names, "population()"), 1, "population")
        return self._subset(np.flatnonzero(np.isin(self._codes(), codes)))

    def _wells_view(self, ids):
        codes = self._chosen(_names(ids, "wells()"), 0, "well id")
        return self._subset(np.flatnonzero(np.isin(self._codes(), codes)))

    def table_frame(self):
        """The event table as a pandas DataFrame; well_id and population are
        categoricals (their categories the wells' names, in the wells'
        order)."""
        try:
            import pandas
        except ImportError as e:
            raise ImportError("table_frame() needs pandas, which is not installed for this Python: install it "
                              "(Debian: sudo apt-get install python3-pandas; pip install pandas)") from e
        table = self.table
        frame = pandas.DataFrame({name: table[name] for name in table.dtype.names})
        labels = self._labels()
        for part, name in ((0, "well_id"), (1, "population")):
            frame[name] = pandas.Categorical(table[name], categories=_distinct(label[part] for label in labels))
        return frame

    def _places(self, selection):
        """Places of this object chosen by a slice, range, list, integer
        array or boolean mask; every one checked."""
        n = len(self)
        if selection is None:
            return np.arange(n)
        if isinstance(selection, slice):
            return np.arange(n)[selection]
        if isinstance(selection, (str, bytes)) or not hasattr(selection, "__iter__"):
            raise TypeError(f"a selection must be a slice, range, list or integer array, not "
                            f"{type(selection).__name__}")
        chosen = np.asarray(selection if isinstance(selection, np.ndarray) else list(selection))
        if chosen.dtype == np.bool_:
            if chosen.shape != (n,):
                raise IndexError(f"a mask of {chosen.size} for {n} events")
            return np.flatnonzero(chosen)
        if chosen.size == 0:
            return np.empty(0, np.int64)
        if chosen.dtype.kind not in "iu":
            if chosen.dtype.kind == "O":
                chosen = np.array([_integer(v, "an event's place") for v in chosen.ravel()], dtype=np.int64)
            else:
                raise TypeError(f"a selection must hold integers, not {chosen.dtype}")
        chosen = chosen.ravel()
        outside = (chosen < -n) | (chosen >= n)
        if outside.any():
            raise IndexError(f"event {chosen[np.argmax(outside)]} is outside these {n} events")
        return np.where(chosen < 0, chosen + n, chosen).astype(np.int64)

    def gallery(self, selection=None, *, events=10, sample=None, seed=1, by_population=False, scale=2,
                shared_range=True, labels=True, png=False):
        """The labelled picture of some events, as contact-sheet draws it: a
        row per event (its event index, well and population at the start),
        a column per channel with its name and display range above. Of the
        events of `selection` (places here: a slice, range, list, integer
        array or mask; None for all), the first `events` by event index, or
        a random `sample` of that many (`seed`); by_population draws a block
        per population. A uint8 array (height, width), or PNG bytes with
        png=True. ValueError when there is nothing to draw."""
        places = self._places(selection)
        codes = self._codes()[places]
        indexes = self._indexes()[places]
        events = _count(events, "events")
        sample = None if sample is None else _count(sample, "sample")
        return _gallery(indexes, codes, [(w or "?", p or "?") for w, p in self._labels()], list(self.channel_names),
                        float(self._aspect()), self._what(), lambda k: self._image_at(int(places[k])),
                        bool(by_population), events, sample, _count(seed, "seed"), _count(scale, "scale"),
                        bool(shared_range), bool(labels), bool(png))

    def _repr_html_(self):
        rows = "".join(f"<tr><th style='text-align:left'>{html.escape(str(k))}</th>"
                       f"<td style='text-align:left'>{html.escape(str(v))}</td></tr>" for k, v in self._facts())
        picture = ""
        if len(self):
            try:
                png = self.gallery(events=4, scale=1, png=True)
                picture = (f"<img src='data:image/png;base64,{base64.b64encode(png).decode('ascii')}' "
                           f"alt='the first events by event index'>")
            except (ValueError, OSError) as e:  # an event that cannot be read: the facts still show
                picture = f"<p>no thumbnails: {html.escape(str(e))}</p>"
        return f"<div><p>{html.escape(repr(self))}</p><table>{rows}</table>{picture}</div>"

    def _summary(self):
        """Facts shared by every kind: events, channels, populations, wells."""
        pops = self.populations
        shown = ", ".join(pops[:8]) + (f" and {len(pops) - 8} more" if len(pops) > 8 else "")
        held = np.unique(self._codes())
        wells = _distinct(self._labels()[int(c)][0] for c in held[held >= 0])
        return [("events", f"{len(self):,}"), ("channels", ", ".join(self.channel_names)),
                ("populations", f"{len(pops)}: {shown}" if pops else "none"), ("wells", len(wells))]


def _integer(value, what):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


def _count(value, what):
    value = _integer(value, what)
    if value < 0:
        raise ValueError(f"{what} must not be negative, not {value}")
    return value
