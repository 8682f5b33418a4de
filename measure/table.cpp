#include "measure/table.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wfx::measure {

std::vector<Column> measurement_columns(const std::vector<std::string>& channel_names, bool with_um2) {
  std::vector<Column> c;
  c.push_back({"cell_found", "", "", "cell_found", Kind::flag});
  c.push_back({"area_px", "px", "", "area_px", Kind::shape});
  c.push_back({"area", "px2", "", "area", Kind::shape});
  if (with_um2) c.push_back({"area_um2", "um2", "", "area_um2", Kind::shape});
  for (const char* q : {"perimeter", "centroid_row", "centroid_col", "major_axis", "minor_axis"})
    c.push_back({q, "px", "", q, Kind::shape});
  for (const char* q : {"eccentricity", "aspect_ratio", "solidity"}) c.push_back({q, "", "", q, Kind::shape});
  for (const std::string& ch : channel_names)
    for (const char* q : {"mean", "median", "max", "total", "background", "mean-bg"})
      c.push_back({ch + " " + q, "", ch, q, Kind::channel});
  return c;
}

void measurement_values(const cell::Measurement& m, const TableInfo& info, std::vector<double>& out) {
  out.clear();
  const cell::Shape& s = m.shape;
  out.push_back(m.cell ? 1.0 : 0.0);
  out.push_back(s.area_px);
  out.push_back(s.area);
  if (info.pixel_height_um) {
    const double h = *info.pixel_height_um;
    out.push_back(s.area * h * h);
  }
  for (double v : {s.perimeter, s.centroid_row, s.centroid_col, s.major_axis, s.minor_axis, s.eccentricity,
                   s.aspect_ratio, s.solidity})
    out.push_back(v);
  for (std::size_t p = 0; p < info.channel_names.size(); ++p) {
    if (p >= m.channels.size()) {
      out.insert(out.end(), 6, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    const cell::ChannelValues& c = m.channels[p];
    for (double v : {c.mean, c.median, c.max, c.total, c.background, c.mean_minus_background}) out.push_back(v);
  }
}

std::vector<std::string> populations_of(const std::vector<WellInfo>& wells) {
  std::vector<std::string> out;
  for (const WellInfo& w : wells)
    if (std::find(out.begin(), out.end(), w.population) == out.end()) out.push_back(w.population);
  return out;
}

std::int32_t population_code(const TableInfo& info, std::int32_t well) {
  if (well < 0 || static_cast<std::size_t>(well) >= info.wells.size()) return -1;
  const auto& pops = info.populations;
  const auto it = std::find(pops.begin(), pops.end(), info.wells[static_cast<std::size_t>(well)].population);
  return it == pops.end() ? -1 : static_cast<std::int32_t>(it - pops.begin());
}

}  // namespace wfx::measure
