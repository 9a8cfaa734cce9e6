#include "attribution/reap_render/reap_render.h"

#include <fmt/format.h>

#include "base/text/visible.h"

namespace jiv::reap_render {

using json_text::Json;

std::string human_duration(std::uint64_t secs) {
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02}m", secs / 3600, secs % 3600 / 60);
}

void attach_retired(Json& listing, const Json& retired) {
  Json rows = retired.is_array() ? retired : Json::array();
  const std::size_t count = rows.size();
  // operator[] on an ordered object assigns in place when the key is there and
  // appends it otherwise, which is the key order the listing keeps.
  listing["retired_sessions"] = std::move(rows);
  listing["retired_count"] = count;
}

std::string retired_section(const Json& retired) {
  if (!retired.is_array() || retired.empty()) return "";
  // The cells come from receipts on disk: their controls are shown, never sent
  // to the terminal.
  auto cell = [](const Json& row, const char* key) -> std::string {
    if (!row.is_object()) return "-";
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return "-";
    return text::visible_controls(it->get_ref<const std::string&>());
  };
  std::string out = "\nREAPED / RETIRED (from reap receipts; --all)\n";
  for (const auto& r : retired) {
    out += fmt::format("- {}  reaped {}  cause {}  basis {}  node {}\n  resume: {}\n", cell(r, "name"),
                       cell(r, "reaped_at"), cell(r, "cause"), cell(r, "basis"), cell(r, "node"), cell(r, "resume"));
  }
  return out;
}

}  // namespace jiv::reap_render
