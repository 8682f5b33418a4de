// waveform_extract: a recording's events as NumPy arrays, for Python.
//
// The pixels come from the same two calls as the extraction's files:
// Recording::read_payload, then Reconstructor::reconstruct, so an image is
// bit for bit the pages of that event's TIFF. The recording is opened once
// and shared (it never changes); a Reconstructor is not thread-safe, so
// image() takes one from a small pool and each worker of images() owns one.
// Reading and reconstruction run without the GIL.
//
// Errors keep the kind and message the extraction's report gives them, as
// subclasses of waveform_extract.Error.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/ordered_ring.h"
#include "imaging/image.h"
#include "imaging/reconstructor.h"
#include "reader/recording.h"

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

py::array read_only(py::array a) {
  a.attr("setflags")(py::arg("write") = false);
  return a;
}

py::object name_or_none(const wfx::NameText& n) {
  if (n.kind == wfx::NameText::Kind::text) return py::str(n.value);
  return py::none();
}

class PyRecording {
 public:
  explicit PyRecording(const std::filesystem::path& path) {
    std::ostringstream messages;
    {
      py::gil_scoped_release release;
      core_ = std::make_shared<Core>(path.string(), messages);
    }
    std::string line;
    std::istringstream in(messages.str());
    while (std::getline(in, line)) messages_.push_back(line);
    if (!messages_.empty()) {
      py::object err = py::module_::import("sys").attr("stderr");
      for (const auto& m : messages_) err.attr("write")(m + "\n");
    }
  }

  const std::shared_ptr<Core>& core() const { return core_; }
  const wfx::Recording& rec() const { return core_->rec; }
  const std::vector<std::string>& messages() const { return messages_; }

  wfx::Event at(std::int64_t position) const {
    const auto e = rec().at_position(position);
    if (!e)
      throw py::index_error("position " + std::to_string(position) + " is outside the recording's " +
                            std::to_string(rec().num_events()) + " events");
    return *e;
  }
  wfx::Event with_id(std::uint64_t id) const {
    const auto e = rec().find_id(id);
    if (!e) {
      PyErr_SetObject(PyExc_KeyError, py::int_(id).ptr());
      throw py::error_already_set();
    }
    return *e;
  }

  py::array image(std::optional<std::int64_t> position, std::optional<std::uint64_t> event_id) const {
    if (position.has_value() == event_id.has_value())
      throw py::type_error("image() takes a position or event_id=, exactly one of them");
    const wfx::Event e = position ? at(*position) : with_id(*event_id);
    wfx::MultipageImage img;
    {
      py::gil_scoped_release release;
      auto r = core_->take();
      img = core_->image(e, *r);
      core_->give_back(std::move(r));
    }
    return to_array(std::move(img));
  }

  // The table by relative position, computed once.
  void table() {
    if (ids_) return;
    const std::uint64_t n = rec().num_events();
    py::array_t<std::uint64_t> ids(static_cast<py::ssize_t>(n)), indexes(static_cast<py::ssize_t>(n));
    std::vector<std::vector<std::int64_t>> by_well(rec().wells().size());
    {
      auto* pi = ids.mutable_data();
      auto* px = indexes.mutable_data();
      py::gil_scoped_release release;
      for (std::uint64_t p = 0; p < n; ++p) {
        const wfx::Event e = *rec().at_position(static_cast<std::int64_t>(p));
        pi[p] = e.id;
        px[p] = e.index;
        if (e.well != wfx::kNoWell) by_well[e.well].push_back(static_cast<std::int64_t>(p));
      }
    }
    ids_ = read_only(ids);
    indexes_ = read_only(indexes);
    py::list wells;
    for (std::size_t w = 0; w < by_well.size(); ++w) {
      py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(by_well[w].size()));
      std::copy(by_well[w].begin(), by_well[w].end(), positions.mutable_data());
      wells.append(py::make_tuple(name_or_none(rec().wells()[w].wellId),
                                  name_or_none(rec().wells()[w].populationName), read_only(positions)));
    }
    wells_ = wells;
  }
  py::array event_ids() { table(); return *ids_; }
  py::array event_indexes() { table(); return *indexes_; }
  py::list wells() { table(); return *wells_; }

 private:
  std::shared_ptr<Core> core_;
  std::vector<std::string> messages_;
  std::optional<py::array> ids_, indexes_;
  std::optional<py::list> wells_;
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
    Job* job = nullptr;
    {
      py::gil_scoped_release release;
      job = ring_.next();
    }
    if (!job) {
      done_ = true;
      throw py::stop_iteration();
    }
    ++taken_;
    if (job->error) {
      done_ = true;
      const std::exception_ptr error = job->error;
      stop();
      std::rethrow_exception(error);
    }
    return py::make_tuple(static_cast<std::int64_t>(events_[job->k].position), to_array(std::move(job->image)));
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
  wfx::OrderedRing<Job, std::unique_ptr<wfx::Reconstructor>> ring_;  // last: stopped first
};

// The exception classes, made once at import.
struct Classes {
  py::object base, format, file, missing_key, type, conversion, internal;
};
Classes* g_classes = nullptr;

py::object make_class(py::module_& m, const char* name, py::object bases, const char* doc) {
  PyObject* cls = PyErr_NewExceptionWithDoc((std::string("waveform_extract.") + name).c_str(), doc, bases.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  py::object obj = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = obj;
  return obj;
}

void raise(const std::string& kind, const std::vector<std::string>& values, const std::string& message) {
  const Classes& c = *g_classes;
  py::object cls = c.base;
  if (kind == "Format") cls = c.format;
  else if (kind == "IO") cls = c.file;
  else if (kind == "MissingKey") cls = c.missing_key;
  else if (kind == "Type") cls = c.type;
  else if (kind == "Conversion") cls = c.conversion;
  else if (kind == "Internal") cls = c.internal;
  py::object e = cls(message);
  e.attr("kind") = kind;
  py::tuple v(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    v[i] = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(values[i].data(), static_cast<py::ssize_t>(values[i].size()), "surrogateescape"));
  e.attr("values") = v;
  e.attr("message") = message;
  PyErr_SetObject(cls.ptr(), e.ptr());
}

}  // namespace

PYBIND11_MODULE(waveform_extract, m) {
  m.doc() = "Imaging cytometry waveform recordings: events as float32 NumPy arrays (pages, rows, columns).";

  g_classes = new Classes;
  Classes& c = *g_classes;
  c.base = make_class(m, "Error", py::reinterpret_borrow<py::object>(PyExc_Exception),
                      "An error of the recording or the tool: kind (one word), values, message.");
  auto bases = [&](PyObject* other) { return py::make_tuple(c.base, py::reinterpret_borrow<py::object>(other)); };
  c.format = make_class(m, "FormatError", bases(PyExc_ValueError), "Bytes or sizes the format does not allow.");
  c.file = make_class(m, "FileError", bases(PyExc_OSError), "A file system call failed on a path.");
  c.missing_key = make_class(m, "MissingKeyError", c.base, "A required metadata key is not there.");
  c.type = make_class(m, "MetadataTypeError", bases(PyExc_TypeError), "A metadata value of the wrong JSON type.");
  c.conversion = make_class(m, "ConversionError", bases(PyExc_ValueError), "A value that cannot be converted.");
  c.internal = make_class(m, "InternalError", c.base, "A fault of the tool or of a library it calls.");

  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const wfx::Error& e) {
      raise(e.kind(), e.args(), e.what());
    } catch (const std::filesystem::filesystem_error& e) {
      raise("IO", {e.path1().string()}, e.what());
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

  py::class_<PyRecording>(m, "Recording", "A waveform recording, opened once.")
      .def(py::init<const std::filesystem::path&>(), py::arg("path"))
      .def_property_readonly("path", [](const PyRecording& r) { return r.rec().path(); })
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
      .def_property_readonly("num_events", [](const PyRecording& r) { return r.rec().num_events(); },
                             "Distinct event ids: the relative positions 0 .. num_events - 1.")
      .def("__len__", [](const PyRecording& r) { return r.rec().num_events(); })
      .def_property_readonly("event_ids", &PyRecording::event_ids, "Event ids by relative position (uint64).")
      .def_property_readonly("event_indexes", &PyRecording::event_indexes,
                             "Event indexes (places in the event table) by relative position (uint64).")
      .def_property_readonly("wells", &PyRecording::wells,
                             "(wellId, populationName, positions) per well of the metadata; positions are the "
                             "relative positions of the events the well lists (int64, ascending).")
      .def_property_readonly("messages", &PyRecording::messages,
                             "Lines said while opening (phasor lists that could not be converted).")
      .def("position_of", [](const PyRecording& r, std::uint64_t id) { return r.with_id(id).position; },
           py::arg("event_id"), "The relative position of an event id; KeyError when there is none.")
      .def("image", &PyRecording::image, py::arg("position") = py::none(), py::kw_only(),
           py::arg("event_id") = py::none(),
           "The event's image, float32 (pages, rows, columns). A negative position counts from the end; "
           "IndexError outside the recording, KeyError for an unknown event id.")
      .def(
          "images",
          [](const PyRecording& r, const py::iterable& positions, std::size_t threads, std::size_t window) {
            if (threads == 0) throw py::value_error("threads must be at least 1");
            if (window == 0) window = 2 * threads;
            std::vector<wfx::Event> events;
            for (const py::handle& p : positions) events.push_back(r.at(p.cast<std::int64_t>()));
            return std::make_unique<ImageIterator>(r.core(), std::move(events), threads, window);
          },
          py::arg("positions"), py::kw_only(), py::arg("threads") = 1, py::arg("window") = 0,
          "Yields (position, image) for the given relative positions, in that order, computed by `threads` "
          "worker threads with at most `window` events (default 2 * threads) in flight. Every position is "
          "checked first: IndexError before any image.")
      .def("__repr__", [](const PyRecording& r) {
        return "<waveform_extract.Recording " + py::repr(py::str(r.rec().path())).cast<std::string>() + ", " +
               std::to_string(r.rec().num_events()) + " events>";
      });

  py::class_<ImageIterator>(m, "ImageIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ImageIterator::next)
      .def("__length_hint__", &ImageIterator::remaining)
      .def("close", &ImageIterator::stop, "Stops the workers; the iterator yields nothing more.");
}
