/*
 * Answers two questions from JSON state files: whether a brake is in force, and how many restarts
 * fall within the last hour. Each call reads its file afresh and keeps nothing, so a change on
 * disk shows at the next call. A file that is absent, torn or of the wrong shape gives no brake
 * and a count of 0 rather than an error.
 */
#include "fleet/capacity/machine_watch.h"

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::machine_watch {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The daemon rewrites both files while they are read; anything but a regular
// file of at most this size is taken as absent, as a torn one is.
constexpr std::size_t kFileCap = std::size_t{1} << 20;

fs::path placed(const char* variable, const char* name) {
  if (auto p = env::nonempty(variable)) return *p;
  // The home state root only: JIV_STATE_DIR does not move these files.
  auto home = env::nonempty("HOME");
  fs::path root = home ? fs::path(*home) / ".jiv" : fs::path(".jiv");
  return state_layout::place(root, name);
}

std::optional<Json> read_json(const fs::path& path) {
  auto text = safe_read::read_regular(path, kFileCap);
  if (!text) return std::nullopt;
  return json_text::parse(*text);
}

}  // namespace

fs::path brake_path() { return placed("JIV_MACHINE_BRAKE", "machine-brake.json"); }

fs::path sccache_watch_path() { return placed("JIV_SCCACHE_WATCH", "sccache-watch.json"); }

std::optional<std::string> brake_holds() {
  auto v = read_json(brake_path());
  if (!v || !v->is_object()) return std::nullopt;
  auto until = v->find("until_epoch");
  // Negative numbers, fractions such as 1767225700.0 and strings all fail here, so the arithmetic
  // below stays unsigned.
  if (until == v->end() || !until->is_number_unsigned()) return std::nullopt;
  auto now = time_text::now_epoch_secs();
  auto end = until->get<std::uint64_t>();
  // The end second is already free: with until_epoch 100 the brake holds at 99 and not at 100.
  // Past this line end is greater than now, so end - now cannot wrap.
  if (now == 0 || now >= end) return std::nullopt;
  std::string reason = "unspecified";
  if (auto r = v->find("reason"); r != v->end() && r->is_string()) reason = r->get<std::string>();
  return fmt::format("machine runaway brake holds ({}s left): {}", end - now, reason);
}

Json read_sccache_watch() {
  if (auto v = read_json(sccache_watch_path())) return std::move(*v);
  Json d = Json::object();
  d["last_pid"] = nullptr;
  d["restarts"] = Json::array();
  return d;
}

std::uint64_t sccache_restarts_1h() {
  const std::uint64_t now = time_text::now_epoch_secs();
  const Json watch = read_sccache_watch();
  if (!watch.is_object()) return 0;
  auto restarts = watch.find("restarts");
  if (restarts == watch.end() || !restarts->is_array()) return 0;
  std::uint64_t n = 0;
  for (const auto& t : *restarts) {
    if (!t.is_number_unsigned()) continue;
    const auto at = t.get<std::uint64_t>();
    // The future test comes first because now - at would wrap for it. An age of 3600 s counts,
    // 3601 s does not.
    if (at >= now || now - at <= 3600) ++n;
  }
  return n;
}

}  // namespace jiv::machine_watch
