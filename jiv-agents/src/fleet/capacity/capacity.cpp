#include "fleet/capacity/capacity.h"

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/machine/machine.h"
#include "os/safe_read/safe_read.h"

namespace jiv::capacity {

Effective effective(const std::filesystem::path&, std::uint32_t max_live) {
  // No learned slot count is kept on this machine yet, so the ceiling stands, unproven.
  Effective e;
  e.ceiling = max_live == 0 ? 1 : max_live;
  e.effective = e.ceiling;
  return e;
}

std::string clause(const Effective& e) {
  if (!e.known) return fmt::format("max_live {} (effective cap unknown, using ceiling)", e.ceiling);
  return fmt::format("effective cap {} of {}", e.effective, e.ceiling);
}

}  // namespace jiv::capacity

namespace jiv::machine_sample {

namespace {
constexpr std::uint64_t kTail = 8ull << 20;
}

std::optional<json_text::Json> newest(const std::filesystem::path& journal) {
  std::error_code ec;
  auto size = std::filesystem::file_size(journal, ec);
  if (ec) return std::nullopt;
  std::uint64_t from = size > kTail ? size - kTail : 0;
  auto text = safe_read::read_regular_span(journal, from, static_cast<std::size_t>(size - from));
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  // A read from inside the file starts in the middle of a line.
  if (from > 0) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::optional<json_text::Json> best;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("\"machine_sample\"") == std::string_view::npos) continue;
    auto v = json_text::parse(line);
    if (!v || !v->is_object()) continue;
    auto type = v->find("type");
    if (type == v->end() || *type != "machine_sample") continue;
    best = std::move(*v);
  }
  return best;
}

json_text::Json refusal_sample(const std::filesystem::path& journal, double now_secs) {
  json_text::Json load = nullptr;
  if (auto l = machine::read_loadavg()) load = l->load_1m;
  json_text::Json out = json_text::Json::object();
  auto row = newest(journal);
  if (!row) {
    out["id"] = nullptr;
    out["reason"] = "no machine_sample row yet";
    out["load_1m_now"] = load;
    return out;
  }
  const auto& data = row->contains("data") && (*row)["data"].is_object() ? (*row)["data"] : *row;
  out["id"] = row->contains("event_id") ? (*row)["event_id"] : json_text::Json(nullptr);
  json_text::Json age = nullptr;
  auto ts = row->find("_ts") != row->end() ? row->find("_ts") : row->find("ts");
  if (ts != row->end() && ts->is_string())
    if (auto t = time_text::parse_rfc3339(ts->get<std::string>()))
      age = static_cast<std::int64_t>(now_secs - static_cast<double>(time_text::unix_secs_or_zero(*t)));
  out["age_s"] = age;
  for (const char* k : {"verdict", "busy_fraction", "load_15m", "compressor_gb", "swap_used_gb"})
    if (data.contains(k)) out[k] = data[k];
  out["load_1m_now"] = load;
  return out;
}

}  // namespace jiv::machine_sample

namespace jiv::machine_watch {

std::optional<std::string> brake_holds() {
  std::filesystem::path path;
  if (auto p = env::nonempty("JIV_MACHINE_BRAKE")) {
    path = *p;
  } else {
    auto home = env::nonempty("HOME");
    std::filesystem::path root = home ? std::filesystem::path(*home) / ".jiv" : std::filesystem::path(".jiv");
    path = state_layout::place(root, "machine-brake.json");
  }
  auto text = safe_read::read_regular(path, 1 << 20);
  if (!text) return std::nullopt;
  auto v = json_text::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto until = v->find("until_epoch");
  if (until == v->end() || !until->is_number_unsigned()) return std::nullopt;
  auto now = time_text::now_epoch_secs();
  auto end = until->get<std::uint64_t>();
  if (now >= end) return std::nullopt;
  std::string reason = "unspecified";
  if (auto r = v->find("reason"); r != v->end() && r->is_string()) reason = r->get<std::string>();
  return fmt::format("machine runaway brake holds ({}s left): {}", end - now, reason);
}

}  // namespace jiv::machine_watch
