// waveform_extract._core: a recording's events as NumPy arrays, for Python.
// The package waveform_extract (python/waveform_extract/__init__.py)
// publishes these names with its own Python code (the containers).
//
// The pixels come from the same two calls as the extraction's files:
// Recording::read_payload, then Reconstructor::reconstruct, so an image is
// bit for bit the pages of that event's TIFF. The recording is opened once
// and shared (it never changes); a Reconstructor is not thread-safe, so
// image() takes one from a small pool and each worker of images() owns one.
// Reading and reconstruction run without the GIL.
//
// Errors keep the kind and message the extraction's report gives them, as
// subclasses of waveform_extract.Error; a FileError is also the OSError
// subclass of its error number. Arguments are checked here, with Python's
// own exceptions: TypeError for a wrong type, IndexError for a position
// outside the recording, KeyError for an event id or index that no event
// has, ValueError for a negative count.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "measure/run.h"
#include "common/errors.h"
#include "common/ordered_ring.h"
#include "formats/container_layout.h"
#include "imaging/image.h"
#include "imaging/reconstructor.h"
#include "reader/recording.h"
#include "gallery/gallery.h"

namespace py = pybind11;

namespace {

// The open recording and the reconstructors that image() lends out. Shared
// by the Recording object and its image iterators, which may outlive it.
struct Core {
  Core(const std::string& path, std::ostream& messages) : rec(path, messages) {}
  wfx::Recording rec;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<wfx::Reconstructor>> pool;

  std::unique_ptr<wfx::Reconstructor> take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        auto r = std::move(pool.back());
        pool.pop_back();
        return r;
      }
    }
    return std::make_unique<wfx::Reconstructor>(rec.settings());
  }
  void give_back(std::unique_ptr<wfx::Reconstructor> r) {
    std::lock_guard lock(pool_mutex);
    pool.push_back(std::move(r));
  }
  // The event's image; called without the GIL.
  wfx::MultipageImage image(const wfx::Event& e, wfx::Reconstructor& r) const {
    const std::vector<std::uint8_t> payload = rec.read_payload(e);
    wfx::MultipageImage img;
    r.reconstruct(payload, img);
    return img;
  }
};

// (pages, rows, columns) float32, owning the image's storage without a copy.
py::array to_array(wfx::MultipageImage&& img) {
  auto* data = new std::vector<float>(std::move(img.data));
  py::capsule owner(data, [](void* p) { delete static_cast<std::vector<float>*>(p); });
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(img.pages), static_cast<py::ssize_t>(img.rows),
                                       static_cast<py::ssize_t>(img.cols)};
  return py::array_t<float>(shape, data->data(), owner);
}

// The event's image as an array, computed without the GIL with a
// reconstructor borrowed from the pool.
py::array image_array(Core& core, const wfx::Event& e) {
  wfx::MultipageImage img;
  {
    py::gil_scoped_release release;
    auto r = core.take();
    img = core.image(e, *r);
    core.give_back(std::move(r));
  }
  return to_array(std::move(img));
}

py::array read_only(py::array a) {
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

py::object name_or_none(const wfx::NameText& n) {
  if (n.kind == wfx::NameText::Kind::text) return py::str(n.value);
  return py::none();
}

// ---------------------------------------------------------------------------
// Arguments. Every integer argument goes through operator.index, so that
// Python ints of any size and NumPy integers are taken and floats, strings
// and None are not (TypeError); bool is refused although it is an int,
// since image(True) would otherwise quietly mean position 1.

const char* type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }
std::string text_of(py::handle h) { return py::str(h).cast<std::string>(); }

py::int_ as_integer(py::handle h, const char* what) {
  if (PyBool_Check(h.ptr())) throw py::type_error(std::string(what) + " must be an integer, not bool");
  PyObject* i = PyNumber_Index(h.ptr());
  if (!i) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(h));
  }
  return py::reinterpret_steal<py::int_>(i);
}

// The integer as int64, or none when it lies outside that range.
std::optional<std::int64_t> as_int64(const py::int_& v) {
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(x);
}

// The integer as uint64, or none when it is negative or too large.
std::optional<std::uint64_t> as_uint64(const py::int_& v) {
  if (PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT) == 1) return std::nullopt;
  const unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(x);
}

[[noreturn]] void raise_key_error(py::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw py::error_already_set();
}

// Processors this process may run on (its CPU affinity), as THREADS=0 counts
// them for the command-line tool.
std::size_t processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// A count argument (threads, window): a whole number from 0 to `most`.
std::size_t as_count(py::handle h, const char* what, std::size_t most) {
  const py::int_ v = as_integer(h, what);
  const auto x = as_int64(v);
  if (!x || *x < 0 || static_cast<std::uint64_t>(*x) > most)
    throw py::value_error(std::string(what) + " must be from 0 to " + std::to_string(most) + ", not " +
                          text_of(v));
  return static_cast<std::size_t>(*x);
}

constexpr std::size_t kMaxThreads = 1024;  // as THREADS of the command-line tool

class PyRecording {
 public:
  explicit PyRecording(const std::string& path) {
    std::ostringstream messages;
    {
      py::gil_scoped_release release;
      core_ = std::make_shared<Core>(path, messages);
    }
    std::string line;
    std::istringstream in(messages.str());
    while (std::getline(in, line)) messages_.push_back(line);
    if (!messages_.empty()) {
      py::object err = py::module_::import("sys").attr("stderr");
      for (const auto& m : messages_) err.attr("write")(m + "\n");
    }
  }

  // The open recording; ValueError once closed, as for a closed file.
  const std::shared_ptr<Core>& core() const {
    if (!core_) throw py::value_error("the recording is closed");
    return core_;
  }
  const wfx::Recording& rec() const { return core()->rec; }
  const std::vector<std::string>& messages() const { return messages_; }
  bool closed() const { return !core_; }
  // Drops the recording's tables; iterators made before go on with them.
  void close() {
    core_.reset();
    ids_.reset();
    indexes_.reset();
    wells_.reset();
    by_index_.clear();
  }

  // The event at a relative position (any integer; negative counts back).
  wfx::Event at(py::handle position) const {
    const py::int_ p = as_integer(position, "a position");
    const auto v = as_int64(p);
    const auto e = v ? rec().at_position(*v) : std::nullopt;
    if (!e)
      throw py::index_error("position " + text_of(p) + " is outside the recording's " +
                            std::to_string(rec().num_events()) + " events");
    return *e;
  }
  wfx::Event with_id(py::handle event_id) const {
    const py::int_ id = as_integer(event_id, "an event id");
    const auto v = as_uint64(id);
    const auto e = v ? rec().find_id(*v) : std::nullopt;
    if (!e) raise_key_error(id);
    return *e;
  }
  wfx::Event with_index(py::handle event_index) {
    const py::int_ index = as_integer(event_index, "an event index");
    const auto v = as_uint64(index);
    const auto p = v ? position_of_index(*v) : std::nullopt;
    if (!p) {
      // An index inside the table that no event has: an empty entry, or one
      // that a later entry of the same event id replaced.
      const std::uint64_t entries = rec().entries_read();
      const std::string what =
          v && *v < entries
              ? "event index " + text_of(index) +
                    " holds no event: its entry of the event table is empty, or a later entry of the same event "
                    "id replaced it"
              : "event index " + text_of(index) + " is no entry of the event table (it has " +
                    std::to_string(entries) + " entries)";
      PyErr_SetObject(PyExc_KeyError, py::str(what).ptr());
      throw py::error_already_set();
    }
    return *rec().at_position(static_cast<std::int64_t>(*p));
  }

  // The one event that exactly one of the three names picks.
  wfx::Event pick(const py::object& position, const py::object& event_id, const py::object& event_index,
                  const char* function) {
    const int given = !position.is_none() + !event_id.is_none() + !event_index.is_none();
    if (given != 1)
      throw py::type_error(std::string(function) +
                           "() takes exactly one of a position, event_id= and event_index=");
    if (!position.is_none()) return at(position);
    if (!event_id.is_none()) return with_id(event_id);
    return with_index(event_index);
  }

  py::array image_of(const wfx::Event& e) const { return image_array(*core(), e); }

  // The events of `positions`: a slice, a NumPy integer array or any
  // iterable of integers. Every position is checked here, before any image.
  std::vector<wfx::Event> events_of(const py::object& positions) const {
    std::vector<wfx::Event> events;
    if (py::isinstance<py::slice>(positions)) {
      py::ssize_t start = 0, stop = 0, step = 0, length = 0;
      if (!py::reinterpret_borrow<py::slice>(positions).compute(static_cast<py::ssize_t>(rec().num_events()), &start,
                                                                  &stop, &step, &length))
        throw py::error_already_set();
      events.reserve(static_cast<std::size_t>(length));
      for (py::ssize_t k = 0, p = start; k < length; ++k, p += step) events.push_back(*rec().at_position(p));
      return events;
    }
    if (py::isinstance<py::array>(positions)) {
      const auto a = py::reinterpret_borrow<py::array>(positions);
      const char kind = a.dtype().kind();
      if (a.size() > 0 && kind != 'i' && kind != 'u')
        throw py::type_error(std::string("positions must be integers, not an array of ") +
                             text_of(a.dtype()));
    }
    if (py::isinstance<py::str>(positions) || py::isinstance<py::bytes>(positions) ||
        !py::isinstance<py::iterable>(positions))
      throw py::type_error(std::string("positions must be a range, slice, list or integer array, not ") +
                           type_name(positions));
    for (const py::handle& p : positions) events.push_back(at(p));
    return events;
  }

  // Relative positions (int64) of many event ids or event indexes, in the
  // shape they were given in; KeyError for the first that is no event.
  py::array positions_of(const py::object& event_ids, const py::object& event_indexes) {
    if (event_ids.is_none() == event_indexes.is_none())
      throw py::type_error("positions_of() takes exactly one of event_ids= and event_indexes=");
    const bool by_id = !event_ids.is_none();
    const py::object given = by_id ? event_ids : event_indexes;
    if (py::isinstance<py::str>(given) || py::isinstance<py::bytes>(given))
      throw py::type_error(std::string(by_id ? "event_ids" : "event_indexes") + " must hold integers, not " +
                           type_name(given));
    const py::module_ np = py::module_::import("numpy");
    py::array values = np.attr("asarray")(given);
    const char kind = values.dtype().kind();
    py::array_t<std::int64_t> out(std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim()));
    if (values.size() == 0) return out;
    if (kind == 'b' || (kind != 'i' && kind != 'u' && kind != 'O'))
      throw py::type_error(std::string(by_id ? "event_ids" : "event_indexes") + " must hold integers, not " +
                           text_of(values.dtype()));
    const auto flat = py::list(values.attr("ravel")().attr("tolist")());
    auto* dst = out.mutable_data();
    if (!by_id) table();
    for (std::size_t k = 0; k < flat.size(); ++k)
      dst[k] = static_cast<std::int64_t>((by_id ? with_id(flat[k]) : with_index(flat[k])).position);
    return out;
  }

  // The table by relative position, computed once.
  void table() {
    if (ids_) return;
    const wfx::Recording& r = rec();
    const std::uint64_t n = r.num_events();
    py::array_t<std::uint64_t> ids(static_cast<py::ssize_t>(n)), indexes(static_cast<py::ssize_t>(n));
    std::vector<std::vector<std::int64_t>> by_well(r.wells().size());
    std::vector<std::pair<std::uint32_t, std::uint64_t>> by_index(n);
    {
      auto* pi = ids.mutable_data();
      auto* px = indexes.mutable_data();
      py::gil_scoped_release release;
      for (std::uint64_t p = 0; p < n; ++p) {
        const wfx::Event e = *r.at_position(static_cast<std::int64_t>(p));
        pi[p] = e.id;
        px[p] = e.index;
        by_index[p] = {e.index, p};
        if (e.well != wfx::kNoWell) by_well[e.well].push_back(static_cast<std::int64_t>(p));
      }
      std::sort(by_index.begin(), by_index.end());
    }
    ids_ = read_only(ids);
    indexes_ = read_only(indexes);
    by_index_ = std::move(by_index);
    py::list wells;
    for (std::size_t w = 0; w < by_well.size(); ++w) {
      py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(by_well[w].size()));
      std::copy(by_well[w].begin(), by_well[w].end(), positions.mutable_data());
      wells.append(py::make_tuple(name_or_none(r.wells()[w].wellId), name_or_none(r.wells()[w].populationName),
                                  read_only(positions)));
    }
    wells_ = wells;
  }
  py::array event_ids() { table(); return *ids_; }
  py::array event_indexes() { table(); return *indexes_; }
  py::list wells() { table(); return *wells_; }

 private:
  // Event indexes are distinct (one entry per event), so a binary search
  // over them sorted finds an event's position.
  std::optional<std::uint64_t> position_of_index(std::uint64_t index) {
    table();
    const auto it = std::lower_bound(by_index_.begin(), by_index_.end(), std::pair<std::uint32_t, std::uint64_t>{
                                         static_cast<std::uint32_t>(std::min<std::uint64_t>(index, UINT32_MAX)), 0});
    if (it == by_index_.end() || it->first != index) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<Core> core_;
  std::vector<std::string> messages_;
  std::optional<py::array> ids_, indexes_;
  std::optional<py::list> wells_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> by_index_;  // (event index, position), ascending
};

// Iteration over a recording: its images in position order, one by one.
class RecordingIterator {
 public:
  RecordingIterator(std::shared_ptr<Core> core, std::uint64_t end) : core_(std::move(core)), end_(end) {}
  py::array next() {
    if (next_ >= end_) throw py::stop_iteration();
    return image_array(*core_, *core_->rec.at_position(static_cast<std::int64_t>(next_++)));
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - next_); }

 private:
  std::shared_ptr<Core> core_;
  std::uint64_t end_;
  std::uint64_t next_ = 0;
};

// The images of a list of positions, in that order, through the ordered
// ring of the extraction (common/ordered_ring.h): `threads` worker threads,
// each with a reconstructor of its own, prepare the images, and the
// iterating thread takes them in order, imaging events itself while the
// next one is not ready. The workers go on while Python works on the image
// it was given; at
// most `window` events are in flight or waiting to be taken, so memory
// stays bounded however long the list is.
class ImageIterator {
 public:
  ImageIterator(std::shared_ptr<Core> core, std::vector<wfx::Event> events, std::size_t threads, std::size_t window)
      : core_(std::move(core)),
        events_(std::move(events)),
        ring_(window, static_cast<unsigned>(threads), [this] { return source(); },
              [this](std::unique_ptr<wfx::Reconstructor>& r, std::uint64_t k, Job& job) { prepare(r, k, job); }) {}
  ImageIterator(const ImageIterator&) = delete;
  ImageIterator& operator=(const ImageIterator&) = delete;

  py::tuple next() {
    if (taken_ >= events_.size() || done_) throw py::stop_iteration();
    bool got = false;
    {
      py::gil_scoped_release release;
      got = ring_.next(job_);
    }
    if (!got) {
      done_ = true;
      throw py::stop_iteration();
    }
    ++taken_;
    if (job_.error) {
      done_ = true;
      const std::exception_ptr error = job_.error;
      stop();
      std::rethrow_exception(error);
    }
    return py::make_tuple(static_cast<std::int64_t>(events_[job_.k].position), to_array(std::move(job_.image)));
  }

  std::size_t remaining() const { return events_.size() - taken_; }

  void stop() {
    done_ = true;
    py::gil_scoped_release release;
    ring_.stop();
  }

 private:
  struct Job {
    std::uint64_t k = 0;
    wfx::MultipageImage image;
    std::exception_ptr error;
  };

  // The next index into events_; called under the ring's lock.
  std::optional<std::uint64_t> source() {
    if (claimed_ >= events_.size()) return std::nullopt;
    return claimed_++;
  }

  void prepare(std::unique_ptr<wfx::Reconstructor>& r, std::uint64_t k, Job& job) {
    job.k = k;
    job.error = nullptr;
    try {
      if (!r) r = std::make_unique<wfx::Reconstructor>(core_->rec.settings());
      job.image = core_->image(events_[k], *r);
    } catch (...) {
      job.error = std::current_exception();
    }
  }

  std::shared_ptr<Core> core_;
  std::vector<wfx::Event> events_;
  std::size_t claimed_ = 0, taken_ = 0;
  bool done_ = false;
  Job job_;  // the job taken last
  wfx::OrderedRing<Job, std::unique_ptr<wfx::Reconstructor>> ring_;  // last: stopped first
};

// The exception classes, made once at import.
struct Classes {
  py::object base, format, file, missing_key, type, conversion, internal;
  // FileError joined with the built-in OSError subclass of an error number
  // (FileError + FileNotFoundError, ...), made when first needed.
  std::map<std::string, py::object> file_by_builtin;
};
Classes* g_classes = nullptr;

py::object make_class(py::module_& m, const char* name, py::object bases, const char* doc, bool publish = true) {
  PyObject* cls = PyErr_NewExceptionWithDoc((std::string("waveform_extract.") + name).c_str(), doc, bases.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  py::object obj = py::reinterpret_steal<py::object>(cls);
  if (publish) m.attr(name) = obj;
  return obj;
}

py::str decoded(const std::string& text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "surrogateescape"));
}

// The FileError class for a system error number: FileError itself, or
// FileError joined with the OSError subclass that Python gives that number
// (ENOENT: FileNotFoundError, EACCES: PermissionError, ...), so that
// `except FileNotFoundError` catches a missing recording.
py::object file_class(int err) {
  Classes& c = *g_classes;
  if (err == 0) return c.file;
  const py::object builtin = py::type::of(py::reinterpret_borrow<py::object>(PyExc_OSError)(err, ""));
  if (builtin.is(py::reinterpret_borrow<py::object>(PyExc_OSError))) return c.file;
  const std::string name = builtin.attr("__name__").cast<std::string>();
  auto it = c.file_by_builtin.find(name);
  if (it == c.file_by_builtin.end()) {
    py::module_ m = py::module_::import("waveform_extract._core");
    it = c.file_by_builtin
             .emplace(name, make_class(m, name.c_str(), py::make_tuple(c.file, builtin),
                                       "A FileError whose error number Python files under this OSError subclass.",
                                       false))
             .first;
  }
  return it->second;
}

void raise(const std::string& kind, const std::vector<std::string>& values, const std::string& message, int err = 0) {
  const Classes& c = *g_classes;
  py::object cls = c.base;
  if (kind == "Format") cls = c.format;
  else if (kind == "IO") cls = file_class(err);
  else if (kind == "MissingKey") cls = c.missing_key;
  else if (kind == "Type") cls = c.type;
  else if (kind == "Conversion") cls = c.conversion;
  else if (kind == "Internal") cls = c.internal;
  py::object e;
  if (kind == "IO") {
    // Built as Python's own OSError(errno, strerror, filename); without a
    // system error number, the message alone, with the path as filename.
    const py::object filename = values.empty() ? py::object(py::none()) : py::object(decoded(values[0]));
    if (err != 0) {
      e = cls(err, py::module_::import("os").attr("strerror")(err), filename);
    } else {
      e = cls(message);
      e.attr("filename") = filename;
    }
  } else {
    e = cls(message);
  }
  e.attr("kind") = kind;
  py::tuple v(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) v[i] = decoded(values[i]);
  e.attr("values") = v;
  e.attr("message") = message;
  PyErr_SetObject(cls.ptr(), e.ptr());
}

}  // namespace

namespace {

// ---- Galleries: the labelled pictures of contact-sheet (gallery/gallery.h),
// drawn from events that the package's Python code reads (a recording's or
// containers'). The candidates come as their labels (event index, well);
// the pages of the few drawn are asked of `read(k)`, a Python callable
// giving candidate k's float32 image (pages, rows, columns).
class CallbackSource final : public wfx::gallery::Source {
 public:
  CallbackSource(py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> indexes,
                 py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> wells,
                 std::vector<wfx::gallery::WellLabel> labels, std::vector<std::string> names, double aspect,
                 std::string what, py::object read)
      : indexes_(std::move(indexes)), wells_(std::move(wells)), labels_(std::move(labels)),
        names_(std::move(names)), aspect_(aspect), what_(std::move(what)), read_(std::move(read)) {
    if (indexes_.ndim() != 1 || wells_.ndim() != 1 || indexes_.size() != wells_.size())
      throw py::value_error("a gallery's event indexes and wells are two columns of one length");
    const auto* w = wells_.data();
    for (py::ssize_t k = 0; k < wells_.size(); ++k)
      if (w[k] < -1 || w[k] >= static_cast<std::int64_t>(labels_.size()))
        throw py::value_error("a gallery's event names a well it was not given");
  }
  std::size_t size() const override { return static_cast<std::size_t>(indexes_.size()); }
  std::optional<std::uint64_t> event_index(std::size_t k) const override { return indexes_.data()[k]; }
  std::int64_t well(std::size_t k) const override { return wells_.data()[k]; }
  const std::vector<wfx::gallery::WellLabel>& wells() const override { return labels_; }
  wfx::gallery::EventPages pages(std::size_t k) override {
    const auto img = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(read_(k));
    if (!img || img.ndim() != 3) throw py::value_error("a gallery's image is not three-dimensional");
    if (img.shape(0) > 1024 || img.shape(1) > 65535 || img.shape(2) > 65535)
      throw py::value_error("event " + std::to_string(indexes_.data()[k]) + " is too large to draw");
    wfx::gallery::EventPages out;
    out.pages = static_cast<std::uint32_t>(img.shape(0));
    out.rows = static_cast<std::uint32_t>(img.shape(1));
    out.cols = static_cast<std::uint32_t>(img.shape(2));
    out.data.assign(img.data(), img.data() + img.size());
    return out;
  }
  std::vector<std::string> channel_names() override { return names_; }
  double pixel_aspect() override { return std::isfinite(aspect_) && aspect_ >= 1.0 / 16 && aspect_ <= 16 ? aspect_ : 1.0; }
  std::string what() const override { return what_; }

 private:
  py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> indexes_;
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> wells_;
  std::vector<wfx::gallery::WellLabel> labels_;
  std::vector<std::string> names_;
  double aspect_;
  std::string what_;
  py::object read_;
};

void define_gallery(py::module_& m) {
  m.def(
      "_gallery",
      [](py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> indexes,
         py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> wells,
         const std::vector<std::pair<std::string, std::string>>& labels, std::vector<std::string> names,
         double aspect, std::string what, py::object read, bool by_population, std::uint64_t events,
         std::optional<std::uint64_t> sample, std::uint64_t seed, std::uint32_t scale, bool shared_range,
         bool with_labels, bool png) -> py::object {
        std::vector<wfx::gallery::WellLabel> well_labels;
        for (const auto& [id, population] : labels) well_labels.push_back({id, population});
        CallbackSource source(std::move(indexes), std::move(wells), std::move(well_labels), std::move(names), aspect,
                              std::move(what), std::move(read));
        wfx::gallery::Selection selection;
        selection.by_population = by_population;
        selection.events = events;
        selection.sample = sample;
        selection.seed = seed;
        wfx::gallery::Style style;
        style.scale = std::clamp<std::uint32_t>(scale, 1, 64);
        style.shared_range = shared_range;
        style.labels = with_labels;
        wfx::gallery::Picture picture;
        try {
          picture = wfx::gallery::draw(source, wfx::gallery::select(source, selection), style);
        } catch (const py::error_already_set&) {
          throw;
        } catch (const py::builtin_exception&) {
          throw;
        } catch (const std::runtime_error& e) {
          throw py::value_error(e.what());  // nothing to draw, too many pixels
        }
        if (png) {
          const std::string bytes = wfx::gallery::png_bytes(picture);
          return py::bytes(bytes);
        }
        py::array_t<std::uint8_t> out({static_cast<py::ssize_t>(picture.height), static_cast<py::ssize_t>(picture.width)});
        std::copy(picture.pix.begin(), picture.pix.end(), out.mutable_data());
        return py::object(std::move(out));
      },
      py::arg("indexes"), py::arg("wells"), py::arg("labels"), py::arg("names"), py::arg("aspect"), py::arg("what"),
      py::arg("read"), py::arg("by_population"), py::arg("events"), py::arg("sample"), py::arg("seed"),
      py::arg("scale"), py::arg("shared_range"), py::arg("with_labels"), py::arg("png"));
}
}  // namespace
// ---- end of galleries

// ---- measurements (measure/run.h): the table in memory, for
// Recording.measure and Containers.measure, which make it a structured
// array (_measure.py).
namespace {

class CollectingWriter final : public wfx::measure::TableWriter {
 public:
  void add(const wfx::measure::Identity& id, std::span<const double> row) override {
    identities.push_back(id);
    values.insert(values.end(), row.begin(), row.end());
  }
  void finish() override {}
  std::vector<wfx::measure::Identity> identities;
  std::vector<double> values;
};

template <class T>
py::array_t<T> column_of(const std::vector<wfx::measure::Identity>& rows, T (*get)(const wfx::measure::Identity&)) {
  py::array_t<T> out(static_cast<py::ssize_t>(rows.size()));
  T* p = out.mutable_data();
  for (const auto& r : rows) *p++ = get(r);
  return out;
}

void define_measure(py::module_& m) {
  m.def(
      "_measure",
      [](const std::string& kind, const std::string& path, const std::string& recording,
         std::vector<std::string> populations, std::vector<std::string> wells, unsigned threads,
         std::optional<double> pixel_height, std::optional<std::vector<std::uint64_t>> positions) {
        namespace ms = wfx::measure;
        ms::Choice choice{std::move(populations), std::move(wells), std::move(positions)};
        CollectingWriter writer;
        ms::TableInfo info;
        {
          py::gil_scoped_release release;
          std::unique_ptr<ms::EventSource> source =
              kind == "recording" ? ms::recording_events(path, choice) : ms::image_events(path, recording, choice);
          info = ms::table_info(*source, pixel_height);
          ms::RunOptions options;
          options.threads = std::max(1u, threads);
          ms::measure_all(*source, info, writer, options);
        }
        py::dict out;
        py::list names, units, channels, quantities, well_list, population_list;
        for (const ms::Column& c : info.columns) {
          names.append(c.name);
          units.append(c.unit);
          channels.append(c.channel);
          quantities.append(c.quantity);
        }
        for (const ms::WellInfo& w : info.wells) well_list.append(py::make_tuple(w.id, w.population));
        for (const std::string& p : info.populations) population_list.append(p);
        out["names"] = names;
        out["units"] = units;
        out["channels"] = channels;
        out["quantities"] = quantities;
        out["wells"] = well_list;
        out["populations"] = population_list;
        out["recording_name"] = info.recording_name;
        out["channel_names"] = info.channel_names;
        out["pixel_aspect"] = info.pixel_aspect;
        out["source"] = info.source;
        const auto& rows = writer.identities;
        out["event_id"] = column_of<std::uint64_t>(rows, [](const ms::Identity& r) { return r.event_id; });
        out["event_index"] = column_of<std::uint64_t>(rows, [](const ms::Identity& r) { return r.event_index; });
        out["position"] = column_of<std::int64_t>(rows, [](const ms::Identity& r) { return r.position; });
        out["well"] = column_of<std::int32_t>(rows, [](const ms::Identity& r) { return r.well; });
        out["population"] = column_of<std::int32_t>(rows, [](const ms::Identity& r) { return r.population; });
        py::array_t<double> values({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(info.columns.size())});
        std::copy(writer.values.begin(), writer.values.end(), values.mutable_data());
        out["values"] = values;
        return out;
      },
      py::arg("kind"), py::arg("path"), py::arg("recording"), py::arg("populations"), py::arg("wells"),
      py::arg("threads"), py::arg("pixel_height"), py::arg("positions") = py::none());
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "Imaging cytometry waveform recordings: events as float32 NumPy arrays (pages, rows, columns).";
  m.attr("__version__") = WFX_VERSION;

  g_classes = new Classes;
  Classes& c = *g_classes;
  c.base = make_class(m, "Error", py::reinterpret_borrow<py::object>(PyExc_Exception),
                      "An error of the recording or the tool: kind (one word), values, message.");
  auto bases = [&](PyObject* other) { return py::make_tuple(c.base, py::reinterpret_borrow<py::object>(other)); };
  c.format = make_class(m, "FormatError", bases(PyExc_ValueError), "Bytes or sizes the format does not allow.");
  c.file = make_class(m, "FileError", bases(PyExc_OSError),
                      "A file system call failed on a path: errno, strerror and filename as in OSError; a missing "
                      "file is also a FileNotFoundError, a refused one a PermissionError, and so on.");
  // OSError prints an error with a filename as "[Errno E] strerror: 'path'",
  // which for an error without a system error number (a path holding a NUL,
  // a damaged container) reads "[Errno None] None: 'path'" and hides what
  // went wrong: such an error prints its message, which names the path.
  {
    py::object os_str = py::reinterpret_borrow<py::object>(PyExc_OSError).attr("__str__");
    c.file.attr("__str__") = py::cpp_function(
        [os_str](py::handle self) -> py::object {
          if (self.attr("errno").is_none() && py::hasattr(self, "message")) return py::str(self.attr("message"));
          return os_str(self);
        },
        py::is_method(c.file), py::name("__str__"));
  }
  c.missing_key = make_class(m, "MissingKeyError", c.base, "A required metadata key is not there.");
  c.type = make_class(m, "MetadataTypeError", bases(PyExc_TypeError), "A metadata value of the wrong JSON type.");
  c.conversion = make_class(m, "ConversionError", bases(PyExc_ValueError), "A value that cannot be converted.");
  c.internal = make_class(m, "InternalError", c.base, "A fault of the tool or of a library it calls.");

  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const wfx::IOError& e) {
      raise(e.kind(), e.args(), e.message(), e.code());
    } catch (const wfx::Error& e) {
      raise(e.kind(), e.args(), e.message());
    } catch (const std::filesystem::filesystem_error& e) {
      raise("IO", {e.path1().string()}, e.what(), e.code().value());
    } catch (const py::builtin_exception&) {
      throw;  // IndexError, KeyError, StopIteration, ... as they are
    } catch (const py::error_already_set&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;  // MemoryError
    } catch (const std::exception& e) {
      raise("Internal", {}, e.what());
    }
  });

  // An array of `n` records of `dtype` left as the allocation gives it, for
  // a table whose every field is assigned next. NumPy's own np.empty fills
  // every object field of every record with None one by one, which for the
  // event table of a million events takes longer than reading it; here the
  // memory comes zeroed, and a zero object field reads as None until it is
  // assigned.
  m.def(
      "_table_of",
      [](const py::object& dtype, py::ssize_t n) {
        if (n < 0) throw py::value_error("a table of a negative number of records");
        return py::array(py::dtype::from_args(dtype), std::vector<py::ssize_t>{n});
      },
      py::arg("dtype"), py::arg("n"));

  // The containers' layout (formats/container_layout.h), the one definition
  // of their names, which Containers (_containers.py) reads them by.
  {
    namespace f = wfx::formats;
    py::list columns;
    for (const f::ColumnName& column : f::kColumns) columns.append(py::make_tuple(column.name, column.dtype));
    py::dict layout;
    layout["format_version"] = f::kContainerVersion;
    layout["signature"] = py::bytes(reinterpret_cast<const char*>(f::kHdf5Signature), sizeof f::kHdf5Signature);
    layout["extension"] = std::string(f::kContainerExtension);
    layout["block_events"] = f::kBlockEvents;
    layout["images"] = f::kImages;
    layout["events"] = f::kEventsGroup;
    layout["columns"] = columns;
    layout["checksum"] = f::kChecksum.name;
    layout["wells"] = f::kWellsGroup;
    layout["well_id"] = f::kWellId;
    layout["population"] = f::kPopulation;
    layout["channel_names"] = f::kChannelNamesAttr;
    layout["resolution"] = f::kResolutionAttr;
    layout["recording_name"] = f::kRecordingNameAttr;
    layout["software"] = f::kSoftwareAttr;
    layout["format_version_attribute"] = f::kFormatVersionAttr;
    m.attr("_container_layout") = layout;
  }

  // For the tests: raises the C++ error of `kind` through the translator
  // above, as a failure deep in the tool would, for the kinds that no input
  // reaches (Internal, a library's own exception).
  m.def(
      "_raise_for_tests",
      [](const std::string& kind, const std::string& message) {
        if (kind == "Internal") throw wfx::InternalError({"a value"}, message);
        if (kind == "Conversion") throw wfx::ConversionError("a value", message);
        if (kind == "DivisionByZero") throw wfx::DivisionByZeroError(message);
        if (kind == "IO") throw wfx::IOError("a/path", message, ENOENT);
        if (kind == "filesystem")
          throw std::filesystem::filesystem_error(message, "a/path", std::make_error_code(std::errc::permission_denied));
        throw std::runtime_error(message);
      },
      py::arg("kind"), py::arg("message"));

  define_gallery(m);
  define_measure(m);

  // The classes are the package's: made while the module calls itself
  // waveform_extract, their names and the signatures that name them say
  // waveform_extract.Recording, not waveform_extract._core.Recording.
  m.attr("__name__") = "waveform_extract";

  // The iterator classes first, so that signatures name them.
  py::class_<ImageIterator>(m, "ImageIterator",
                            "What Recording.images() returns: yields (position, image) in the order asked for.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ImageIterator::next)
      .def("__length_hint__", &ImageIterator::remaining)
      .def("close", &ImageIterator::stop, "Stops the workers; the iterator yields nothing more.");
  py::class_<RecordingIterator>(m, "RecordingIterator",
                                "What iter(recording) returns: yields every event's image in position order.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RecordingIterator::next)
      .def("__length_hint__", &RecordingIterator::remaining);

  const py::object none = py::none();
  py::class_<PyRecording>(m, "Recording",
                          "A waveform recording, opened once: Recording(path).\n\n"
                          "Events are addressed by relative position (0 .. len(rec) - 1, negative from the end), "
                          "by event id or by event index (the number in an extracted file's name). rec[i] and "
                          "rec.image(i) give one image, rec[a:b] a list of them, iter(rec) every image in order, "
                          "rec.images(...) many with worker threads. Usable in a with statement, which closes it.")
      .def(py::init([](const py::object& path) {
             // os.fspath takes str, bytes and path objects and refuses the
             // rest with a TypeError; os.fsencode gives the bytes of the name.
             const py::module_ os = py::module_::import("os");
             return std::make_unique<PyRecording>(os.attr("fsencode")(os.attr("fspath")(path)).cast<std::string>());
           }),
           py::arg("path"),
           "Opens the recording at `path` (str, bytes or os.PathLike); FileError, FormatError, ... when it cannot.")
      .def_property_readonly("path", [](const PyRecording& r) { return r.rec().path(); }, "The path it was opened with.")
      .def_property_readonly("name", [](const PyRecording& r) { return name_or_none(r.rec().recording_name()); },
                             "The recording's name, or None when it has none or it is not a text.")
      .def_property_readonly("channel_names", [](const PyRecording& r) { return r.rec().settings().img_channel_names; },
                             "Image channel names in page order; page 0 is the light-loss channel.")
      .def_property_readonly("channel_numbers",
                             [](const PyRecording& r) {
                               std::vector<std::string> v;
                               for (const auto& ch : r.rec().settings().img_channels) v.push_back(ch.canonical);
                               return v;
                             },
                             "Image channel numbers (decimal text) in page order.")
      .def_property_readonly("pixel_aspect_ratio", [](const PyRecording& r) { return r.rec().settings().pixel_aspect_ratio; },
                             "The first laser's pixelAspectRatio: a pixel is 4 times this as wide as it is high.")
      .def_property_readonly("resolution",
                             [](const PyRecording& r) {
                               const auto& res = r.rec().settings().resolutions;
                               return py::make_tuple(res.first, res.second);
                             },
                             "(XResolution, YResolution) of the extracted pages: 88 / (4 * pixel_aspect_ratio), 88.")
      .def_property_readonly("num_events", [](const PyRecording& r) { return r.rec().num_events(); },
                             "Distinct event ids: the relative positions 0 .. num_events - 1; the same as len(rec).")
      .def("__len__", [](const PyRecording& r) { return r.rec().num_events(); })
      .def_property_readonly("event_ids", &PyRecording::event_ids, "Event ids by relative position (uint64, read-only).")
      .def_property_readonly("event_indexes", &PyRecording::event_indexes,
                             "Event indexes (places in the event table, which file names carry) by relative "
                             "position (uint64, read-only).")
      .def_property_readonly("wells", &PyRecording::wells,
                             "(wellId, populationName, positions) per well of the metadata; positions are the "
                             "relative positions of the events the well lists (int64, ascending).")
      .def_property_readonly("messages", &PyRecording::messages,
                             "Lines said while opening (phasor lists that could not be converted).")
      .def_property_readonly("closed", &PyRecording::closed, "True after close().")
      .def(
          "position_of",
          [](PyRecording& r, const py::object& event_id, const py::object& event_index) {
            if (event_id.is_none() == event_index.is_none())
              throw py::type_error("position_of() takes exactly one of event_id and event_index=");
            return (event_id.is_none() ? r.with_index(event_index) : r.with_id(event_id)).position;
          },
          py::arg("event_id") = none, py::kw_only(), py::arg("event_index") = none,
          "The relative position of one event id, or of one event index (event_index=); KeyError when no event "
          "has it.")
      .def("positions_of", &PyRecording::positions_of, py::kw_only(), py::arg("event_ids") = none,
           py::arg("event_indexes") = none,
           "Relative positions (int64 array, the shape given) of many event ids or event indexes (a list or NumPy "
           "integer array); KeyError for the first that no event has.")
      .def(
          "image",
          [](PyRecording& r, const py::object& position, const py::object& event_id, const py::object& event_index) {
            return r.image_of(r.pick(position, event_id, event_index, "image"));
          },
          py::arg("position") = none, py::kw_only(), py::arg("event_id") = none, py::arg("event_index") = none,
          "The image of one event, float32 (pages, rows, columns), chosen by exactly one of: its relative position "
          "(negative counts from the end; IndexError outside the recording), event_id= or event_index= (KeyError "
          "when no event has it). TypeError for anything but an integer (bool included).")
      .def(
          "images",
          [](const PyRecording& r, const py::object& positions, const py::object& threads_arg,
             const py::object& window_arg) {
            std::size_t threads = as_count(threads_arg, "threads", kMaxThreads);
            std::size_t window = as_count(window_arg, "window", std::size_t{1} << 20);
            if (threads == 0) threads = processors();
            if (window == 0) window = 2 * threads;
            std::vector<wfx::Event> events = r.events_of(positions);
            return std::make_unique<ImageIterator>(r.core(), std::move(events), threads, window);
          },
          py::arg("positions"), py::kw_only(), py::arg("threads") = 1, py::arg("window") = 0,
          "Yields (position, image) for the given relative positions (a range, slice, list or NumPy integer "
          "array), in that order, computed by `threads` worker threads (0: one per processor this process may "
          "use) with at most `window` events (default 2 * threads) in flight. Every position is checked first: "
          "IndexError before any image; ValueError for a negative threads or window.")
      .def(
          "__getitem__",
          [](PyRecording& r, const py::object& key) -> py::object {
            // A slice, a list or range of positions, or a NumPy integer array
            // of any shape but none: a list of images, as images() yields them.
            const bool many = py::isinstance<py::slice>(key) || py::isinstance<py::list>(key) ||
                              py::isinstance(key, py::module_::import("builtins").attr("range")) ||
                              (py::isinstance<py::array>(key) && py::reinterpret_borrow<py::array>(key).ndim() > 0);
            if (many) {
              py::list out;
              for (const wfx::Event& e : r.events_of(key)) out.append(r.image_of(e));
              return out;
            }
            return r.image_of(r.at(key));
          },
          py::arg("key"),
          "rec[i]: the image at position i; rec[a:b:c], rec[[i, j]] and rec[integer array]: a list of images.")
      .def("__iter__", [](const PyRecording& r) { return RecordingIterator(r.core(), r.rec().num_events()); })
      .def("close", &PyRecording::close,
           "Releases the recording's tables; afterwards its methods raise ValueError. Iterators made before "
           "go on.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PyRecording& r, const py::object&, const py::object&, const py::object&) {
             r.close();
             return false;
           })
      .def("__repr__", [](const PyRecording& r) {
        if (r.closed()) return std::string("<waveform_extract.Recording (closed)>");
        return "<waveform_extract.Recording " + py::repr(py::str(r.rec().path())).cast<std::string>() + ", " +
               std::to_string(r.rec().num_events()) + " events>";
      });
  m.attr("__name__") = "waveform_extract._core";
}
