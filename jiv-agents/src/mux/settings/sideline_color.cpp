#include "mux/settings/sideline_color.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "mux/settings/config_lookup.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::sideline_color {

namespace {

constexpr std::size_t kFileCap = 4u << 20;

SidelinePalette empty_palette() {
  SidelinePalette p;
  for (const char* axis : kAxes) p.tables.emplace_back(axis, ColorTable{});
  return p;
}

std::shared_mutex pal_mu;
std::shared_ptr<const SidelinePalette> pal;

ColorTable& table_of(SidelinePalette& p, std::string_view axis) {
  for (auto& [name, table] : p.tables)
    if (name == axis) return table;
  return p.tables.back().second;
}

}  // namespace

const ColorTable& SidelinePalette::table(std::string_view axis) const {
  static const ColorTable none;
  const std::pair<std::string, ColorTable>* row = nullptr;
  for (const auto& t : tables) {
    if (t.first == axis) return t.second;
    if (t.first == "row") row = &t;
  }
  return row ? row->second : none;
}

void fold_palette(SidelinePalette& into, std::string_view file_text) {
  if (into.tables.empty()) into = empty_palette();
  auto doc = agents_config::parse_document(file_text);
  const auto* sideline = doc ? doc->get("sideline") : nullptr;
  const auto* colors = sideline && sideline->is_table() ? sideline->get("colors") : nullptr;
  if (!colors || !colors->is_table()) return;
  for (const char* axis : kAxes) {
    const auto* t = colors->get(axis);
    if (!t || !t->is_table()) continue;
    ColorTable& dst = table_of(into, axis);
    for (const auto& [key, v] : *t->as_table()) {
      const std::string* text = v.as_string();
      if (!text) continue;
      auto at = std::find_if(dst.begin(), dst.end(), [&](const auto& e) { return e.first == key; });
      if (at != dst.end())
        at->second = *text;
      else
        dst.emplace_back(key, *text);
    }
  }
}

std::vector<std::filesystem::path> palette_files() {
  std::vector<std::filesystem::path> out;
  if (auto g = mux_config::global_config_toml()) out.push_back(*g);
  std::filesystem::path dir;
  if (auto pwd = env::var("PWD")) {
    dir = *pwd;
  } else {
    std::error_code ec;
    dir = std::filesystem::current_path(ec);
    if (ec) dir = ".";
  }
  out.push_back(dir / ".jiv" / "config.toml");
  return out;
}

std::shared_ptr<const SidelinePalette> palette() {
  {
    std::shared_lock lock(pal_mu);
    if (pal) return pal;
  }
  SidelinePalette built = empty_palette();
  for (const auto& file : palette_files())
    if (auto text = safe_read::read_regular(file, kFileCap)) fold_palette(built, *text);
  auto shared = std::make_shared<const SidelinePalette>(std::move(built));
  std::unique_lock lock(pal_mu);
  pal = shared;
  return shared;
}

void reload_palette() {
  std::unique_lock lock(pal_mu);
  pal.reset();
}

std::optional<std::string> current_lane_color(const SidelinePalette& p, std::string_view axis, std::string_view key) {
  for (const auto& [k, colour] : p.table(axis))
    if (k == key) return colour;
  return std::nullopt;
}

std::string merged_axis_json(const ColorTable& table, std::string_view key, std::string_view colour) {
  // The writer would put U+FFFD for bad bytes: a key other than the one asked for.
  if (!text::valid_utf8(key) || !text::valid_utf8(colour)) return {};
  for (const auto& [k, c] : table)
    if (!text::valid_utf8(k) || !text::valid_utf8(c)) return {};
  try {
    json_text::Json out = json_text::Json::object();
    for (const auto& [k, c] : table)
      if (k != key) out[k] = c;
    out[std::string(key)] = std::string(colour);
    return json_text::compact_dumps(out, false);
  } catch (const json_text::Json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return {};
  }
}

}  // namespace jiv::sideline_color
