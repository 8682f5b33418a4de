// The AnnData table writer (measure/h5ad_writer.h), in the containers'
// module.
#include "measure/h5ad_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "formats/hdf5.h"

namespace wfx::measure {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockRows = 4096;

// ---------------------------------------------------------------------------
// AnnData on disk: the root and each element carry encoding-type and
// encoding-version attributes (variable-length UTF-8 strings, as h5py
// writes them); a dataframe is a group with its columns as datasets,
// "_index" naming the index column and "column-order" the others; a
// categorical is a group of codes (-1 for none) and categories.

class H5adWriter final : public TableWriter {
 public:
  H5adWriter(const fs::path& path, const TableInfo& info, store::Store& store)
      : path_(path), info_(info), store_(store), temporary_(store.create(path)) {
    quiet_hdf5_library();
    const std::string p = path.string();
    Hid fapl = checked(H5Pcreate(H5P_FILE_ACCESS), H5Pclose, p, "cannot set up");
    // The store holds the temporary locked; the library must not lock it again.
    if (H5Pset_file_locking(fapl.get(), false, true) < 0) fail(p, "cannot set up");
    // Objects without modification times: the same table, the same bytes.
    const Hid fcpl = untimed(H5P_FILE_CREATE, p);
    gcpl_ = untimed(H5P_GROUP_CREATE, p);
    dcpl_ = untimed(H5P_DATASET_CREATE, p);
    file_ = checked(H5Fcreate(temporary_.temporary_path().c_str(), H5F_ACC_TRUNC, fcpl.get(), fapl.get()), H5Fclose, p,
                    "cannot create");
    str_ = checked(H5Tcopy(H5T_C_S1), H5Tclose, p, "cannot set up");
    H5Tset_size(str_.get(), H5T_VARIABLE);
    H5Tset_cset(str_.get(), H5T_CSET_UTF8);
    encoding(file_.get(), "anndata", "0.1.0");

    const hsize_t n = info.rows, m = info.columns.size();
    x_ = dataset(file_.get(), "X", H5T_IEEE_F32LE, {n, m}, "array", "0.2.0");

    Hid obs = group(file_.get(), "obs", "dataframe", "0.2.0");
    attr_text(obs.get(), "_index", "_index");
    attr_texts(obs.get(), "column-order", {"event_id", "event_index", "position", "well_id", "population"});
    obs_index_ = dataset(obs.get(), "_index", str_.get(), {n}, "string-array", "0.2.0");
    event_id_ = dataset(obs.get(), "event_id", H5T_STD_U64LE, {n}, "array", "0.2.0");
    event_index_ = dataset(obs.get(), "event_index", H5T_STD_U64LE, {n}, "array", "0.2.0");
    position_ = dataset(obs.get(), "position", H5T_STD_I64LE, {n}, "array", "0.2.0");
    std::vector<std::string> well_ids;
    for (const WellInfo& w : info.wells) well_ids.push_back(w.id);
    // Two wells may share an id (one per population): the categories are
    // the distinct ids, each well's code its id's place among them.
    std::vector<std::string> distinct;
    for (const std::string& id : well_ids) {
      auto it = std::find(distinct.begin(), distinct.end(), id);
      well_code_.push_back(static_cast<std::int32_t>(it - distinct.begin()));
      if (it == distinct.end()) distinct.push_back(id);
    }
    well_codes_ = categorical(obs.get(), "well_id", distinct, n);
    population_codes_ = categorical(obs.get(), "population", info.populations, n);

    Hid var = group(file_.get(), "var", "dataframe", "0.2.0");
    attr_text(var.get(), "_index", "_index");
    attr_texts(var.get(), "column-order", {"channel", "quantity", "unit"});
    std::vector<std::string> names, channels, quantities, units;
    for (const Column& c : info.columns) {
      names.push_back(c.name);
      channels.push_back(c.channel);
      quantities.push_back(c.quantity);
      units.push_back(c.unit);
    }
    write_texts(dataset(var.get(), "_index", str_.get(), {m}, "string-array", "0.2.0"), names);
    write_texts(dataset(var.get(), "channel", str_.get(), {m}, "string-array", "0.2.0"), channels);
    write_texts(dataset(var.get(), "quantity", str_.get(), {m}, "string-array", "0.2.0"), quantities);
    write_texts(dataset(var.get(), "unit", str_.get(), {m}, "string-array", "0.2.0"), units);

    Hid uns = group(file_.get(), "uns", "dict", "0.1.0");
    scalar_text(uns.get(), "recording_name", info.recording_name);
    scalar_text(uns.get(), "source", info.source);
    scalar_text(uns.get(), "mask", "edge-row background per column; light-loss contrast or summed fluorescence above "
                                   "half the cell's level and 5 noise deviations; largest 4-connected component, holes filled");
    write_texts(dataset(uns.get(), "channel_names", str_.get(), {info.channel_names.size()}, "string-array", "0.2.0"),
                info.channel_names);
    scalar_number(uns.get(), "pixel_aspect", info.pixel_aspect);
    scalar_number(uns.get(), "resolution_x", info.resolution.first);
    scalar_number(uns.get(), "resolution_y", info.resolution.second);
    if (info.pixel_height_um) scalar_number(uns.get(), "pixel_height_um", *info.pixel_height_um);
    for (const char* g : {"obsm", "varm", "obsp", "varp", "layers"}) group(file_.get(), g, "dict", "0.1.0");
  }
  ~H5adWriter() override {
    // Dropped before finish: the library lets go of the temporary, which
    // the store then removes.
    close_all();
  }

  void add(const Identity& id, std::span<const double> values) override {
    for (double v : values) x_block_.push_back(static_cast<float>(v));
    index_texts_.push_back(std::to_string(id.event_index));
    ids_.push_back(id.event_id);
    indexes_.push_back(id.event_index);
    positions_.push_back(id.position);
    wells_.push_back(id.well < 0 || static_cast<std::size_t>(id.well) >= well_code_.size()
                         ? -1
                         : well_code_[static_cast<std::size_t>(id.well)]);
    pops_.push_back(id.population);
    if (ids_.size() == kBlockRows) flush();
  }
  void finish() override {
    flush();
    check_rows(written_, info_.rows, path_);
    close_all();
    if (!closed_ok_) fail(path_.string(), "cannot write");
    store_.publish(std::move(temporary_), store::Replace::allowed);
  }

 private:
  void close_all() {
    bool ok = true;
    for (Hid* h : {&x_, &obs_index_, &event_id_, &event_index_, &position_, &well_codes_, &population_codes_, &str_})
      ok = h->close() && ok;
    ok = file_.close() && ok;
    closed_ok_ = closed_ok_ && ok;
  }
  void flush() {
    const hsize_t k = ids_.size();
    if (k == 0) return;
    const std::string p = path_.string();
    const hsize_t m = info_.columns.size();
    write_rows(x_, H5T_NATIVE_FLOAT, x_block_.data(), k, m);
    std::vector<const char*> texts;
    for (const std::string& s : index_texts_) texts.push_back(s.c_str());
    write_rows(obs_index_, str_.get(), texts.data(), k, 0);
    write_rows(event_id_, H5T_NATIVE_UINT64, ids_.data(), k, 0);
    write_rows(event_index_, H5T_NATIVE_UINT64, indexes_.data(), k, 0);
    write_rows(position_, H5T_NATIVE_INT64, positions_.data(), k, 0);
    write_rows(well_codes_, H5T_NATIVE_INT32, wells_.data(), k, 0);
    write_rows(population_codes_, H5T_NATIVE_INT32, pops_.data(), k, 0);
    written_ += k;
    x_block_.clear();
    index_texts_.clear();
    ids_.clear();
    indexes_.clear();
    positions_.clear();
    wells_.clear();
    pops_.clear();
  }
  // Rows written_ .. written_ + k of a dataset of 1 or 2 dimensions.
  void write_rows(const Hid& set, hid_t type, const void* data, hsize_t k, hsize_t m) {
    const std::string p = path_.string();
    if (written_ + k > info_.rows) check_rows(written_ + k, info_.rows, path_);
    const int rank = m ? 2 : 1;
    const hsize_t start[2] = {written_, 0}, count[2] = {k, m};
    Hid space = checked(H5Dget_space(set.get()), H5Sclose, p, "cannot write");
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) fail(p, "cannot write");
    Hid mem = checked(H5Screate_simple(rank, count, nullptr), H5Sclose, p, "cannot write");
    if (H5Dwrite(set.get(), type, mem.get(), space.get(), H5P_DEFAULT, data) < 0) fail(p, "cannot write");
  }

  void attr_text(hid_t obj, const char* name, const std::string& value) {
    const std::string p = path_.string();
    Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, p, "cannot write");
    Hid a = checked(H5Acreate2(obj, name, str_.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose, p, "cannot write");
    const char* v = value.c_str();
    if (H5Awrite(a.get(), str_.get(), &v) < 0) fail(p, "cannot write");
  }
  void attr_texts(hid_t obj, const char* name, const std::vector<std::string>& values) {
    const std::string p = path_.string();
    const hsize_t n = values.size();
    Hid space = checked(H5Screate_simple(1, &n, nullptr), H5Sclose, p, "cannot write");
    Hid a = checked(H5Acreate2(obj, name, str_.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose, p, "cannot write");
    std::vector<const char*> v;
    for (const std::string& s : values) v.push_back(s.c_str());
    if (n && H5Awrite(a.get(), str_.get(), v.data()) < 0) fail(p, "cannot write");
  }
  void encoding(hid_t obj, const char* type, const char* version) {
    attr_text(obj, "encoding-type", type);
    attr_text(obj, "encoding-version", version);
  }
  Hid group(hid_t parent, const char* name, const char* type, const char* version) {
    Hid g = checked(H5Gcreate2(parent, name, H5P_DEFAULT, gcpl_.get(), H5P_DEFAULT), H5Gclose, path_.string(), "cannot write");
    encoding(g.get(), type, version);
    return g;
  }
  Hid dataset(hid_t parent, const char* name, hid_t type, std::vector<hsize_t> dims, const char* enc, const char* version) {
    const std::string p = path_.string();
    Hid space = checked(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), H5Sclose, p, "cannot write");
    Hid d = checked(H5Dcreate2(parent, name, type, space.get(), H5P_DEFAULT, dcpl_.get(), H5P_DEFAULT), H5Dclose, p,
                    "cannot write");
    encoding(d.get(), enc, version);
    return d;
  }
  void write_texts(Hid set, const std::vector<std::string>& values) {
    std::vector<const char*> v;
    for (const std::string& s : values) v.push_back(s.c_str());
    if (!v.empty() && H5Dwrite(set.get(), str_.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
      fail(path_.string(), "cannot write");
  }
  void scalar_text(hid_t parent, const char* name, const std::string& value) {
    const std::string p = path_.string();
    Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, p, "cannot write");
    Hid d = checked(H5Dcreate2(parent, name, str_.get(), space.get(), H5P_DEFAULT, dcpl_.get(), H5P_DEFAULT), H5Dclose, p,
                    "cannot write");
    encoding(d.get(), "string", "0.2.0");
    const char* v = value.c_str();
    if (H5Dwrite(d.get(), str_.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &v) < 0) fail(p, "cannot write");
  }
  void scalar_number(hid_t parent, const char* name, double value) {
    const std::string p = path_.string();
    Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, p, "cannot write");
    Hid d = checked(H5Dcreate2(parent, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, dcpl_.get(), H5P_DEFAULT), H5Dclose,
                    p, "cannot write");
    encoding(d.get(), "numeric-scalar", "0.2.0");
    if (H5Dwrite(d.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0) fail(p, "cannot write");
  }
  // A categorical column: its codes dataset (returned), its categories.
  Hid categorical(hid_t obs, const char* name, const std::vector<std::string>& categories, hsize_t n) {
    Hid g = group(obs, name, "categorical", "0.2.0");
    const std::string p = path_.string();
    Hid space = checked(H5Screate(H5S_SCALAR), H5Sclose, p, "cannot write");
    // A boolean as h5py and NumPy read one: an enumeration of int8 with
    // FALSE = 0 and TRUE = 1.
    Hid boolean = checked(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose, p, "cannot write");
    const std::int8_t no = 0, yes = 1;
    if (H5Tenum_insert(boolean.get(), "FALSE", &no) < 0 || H5Tenum_insert(boolean.get(), "TRUE", &yes) < 0)
      fail(p, "cannot write");
    Hid a = checked(H5Acreate2(g.get(), "ordered", boolean.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose, p,
                    "cannot write");
    if (H5Awrite(a.get(), boolean.get(), &no) < 0) fail(p, "cannot write");
    write_texts(dataset(g.get(), "categories", str_.get(), {categories.size()}, "string-array", "0.2.0"), categories);
    Hid codes = dataset(g.get(), "codes", H5T_STD_I32LE, {n}, "array", "0.2.0");
    return codes;
  }

  fs::path path_;
  const TableInfo& info_;
  store::Store& store_;
  store::Store::File temporary_;
  Hid gcpl_, dcpl_, file_, str_, x_, obs_index_, event_id_, event_index_, position_, well_codes_, population_codes_;
  bool closed_ok_ = true;
  std::vector<std::int32_t> well_code_;
  std::vector<float> x_block_;
  std::vector<std::string> index_texts_;
  std::vector<std::uint64_t> ids_, indexes_;
  std::vector<std::int64_t> positions_;
  std::vector<std::int32_t> wells_, pops_;
  hsize_t written_ = 0;
};

}  // namespace

std::unique_ptr<TableWriter> make_h5ad_writer(const fs::path& path, const TableInfo& info, store::Store& store) {
  return std::make_unique<H5adWriter>(path, info, store);
}

}  // namespace wfx::measure
