#include "fleet/test_run/build_wait.h"

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/probes.h"
#include "os/safe_read/safe_read.h"

namespace jiv::test_run {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMarkerCap = std::size_t{1} << 20;

// A pid field: a non-negative integer that fits, else 0.
std::int32_t pid_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? static_cast<std::int32_t>(v) : 0;
  }
  auto v = it->get<std::int64_t>();
  return v >= 0 && v <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(v) : 0;
}

// An unreadable start counts as the latest possible one, so that no process can
// prove it wrote the marker.
std::int64_t since_field(const nlohmann::json& j) {
  auto it = j.find("since_ms");
  if (it == j.end() || !it->is_number_integer()) return std::numeric_limits<std::int64_t>::max();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v)
                                                                                      : std::numeric_limits<std::int64_t>::max();
  }
  return it->get<std::int64_t>();
}

}  // namespace

std::optional<BuildWait> live_waiter(const fs::path& dir, std::string_view key) {
  const fs::path marker = dir / (claims::encode_key(key) + ".json");
  auto text = safe_read::read_regular(marker, kMarkerCap);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (!j.is_object()) j = nlohmann::json::object();
  const std::int32_t pid = pid_field(j, "pid");
  const std::int64_t since = since_field(j);
  bool live = false;
  if (pid > 0) {
    auto probe = claims::probe_pid(pid);
    live = probe.kind == claims::PidProbe::Kind::AccessDenied ||
           (probe.kind == claims::PidProbe::Kind::Alive && probe.start_ms <= since);
  }
  if (!live) {
    std::error_code ec;
    fs::remove(marker, ec);
    return std::nullopt;
  }
  BuildWait w;
  auto holder = j.find("holder");
  w.holder = holder != j.end() && holder->is_string() ? holder->get<std::string>() : "another cargo";
  w.since_ms = since;
  w.cargo_pid = pid_field(j, "cargo_pid");
  return w;
}

std::optional<BuildWait> build_wait_in(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::canonical(path, ec);
  if (ec) at = path;
  while (true) {
    if (auto w = live_waiter(dir, text::utf8_lossy(at.native()))) return w;
    if (fs::exists(at / ".git", ec)) return std::nullopt;
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return std::nullopt;
    at = std::move(parent);
  }
}

std::optional<std::int64_t> build_wait_since_ms(const fs::path& dir) {
  auto waiters = claims::build_waiters_dir();
  if (!waiters) return std::nullopt;
  auto w = build_wait_in(*waiters, dir);
  if (!w) return std::nullopt;
  return w->since_ms;
}

std::optional<std::string> build_hold_message(const fs::path& path) {
  auto dir = claims::build_waiters_dir();
  if (!dir) return std::nullopt;
  auto w = build_wait_in(*dir, path);
  if (!w) return std::nullopt;
  // A wait behind the load cap has no holder to name as building.
  if (w->holder == "no holder; the load caps the compile slots") return "held for cargo build admission: " + w->holder;
  return "held for cargo build admission: " + w->holder + " is building";
}

}  // namespace jiv::test_run
