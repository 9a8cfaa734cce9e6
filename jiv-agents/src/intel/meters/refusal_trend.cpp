/*
 * Keeps one JSON array of rate readings per key on disk, oldest first, and nothing in memory
 * between calls. Recording reads the whole array, appends one entry, cuts it to the newest few and
 * writes the file again. Looking up the priors reads the same file and turns its last two entries
 * into typed readings, so both directions must derive the path from the key in the same way.
 */
#include "intel/meters/refusal_trend.h"

#include <cstdio>

#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::refusal_trend {

namespace {

using json_text::Json;

constexpr std::size_t kRing = 3;

// A missing or non-numeric rate voids the reading, while a flag that is not a boolean, such as 1
// or "yes", just reads as false.
std::optional<Prior> prior_of(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto rate = entry.find("rate");
  if (rate == entry.end() || !rate->is_number()) return std::nullopt;
  auto d = entry.find("discounted");
  return Prior{rate->get<double>(), d != entry.end() && d->is_boolean() && d->get<bool>()};
}

}  // namespace

std::filesystem::path scope_path(const std::filesystem::path& dir, std::string_view key) {
  return dir / (provider_cap::lane_file_token(key) + ".json");
}

std::vector<Json> read_ring(const std::filesystem::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text) return {};
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_array()) return {};
  return std::vector<Json>(doc->begin(), doc->end());
}

std::pair<std::optional<Prior>, std::optional<Prior>> priors(const std::filesystem::path& dir, std::string_view key) {
  auto ring = read_ring(scope_path(dir, key));
  std::pair<std::optional<Prior>, std::optional<Prior>> out;
  if (!ring.empty()) out.first = prior_of(ring.back());
  // Chosen by position: an unusable last entry leaves the first place empty and does not move this
  // one up.
  if (ring.size() >= 2) out.second = prior_of(ring[ring.size() - 2]);
  return out;
}

void record(const std::filesystem::path& dir, std::string_view key, std::string_view ts, double rate,
            bool discounted) {
  if (key.empty()) return;
  auto path = scope_path(dir, key);
  auto ring = read_ring(path);
  Json entry = Json::object();
  entry["ts"] = std::string(ts);
  entry["rate"] = rate;
  entry["discounted"] = discounted;
  ring.push_back(std::move(entry));
  Json kept = Json::array();
  // With four entries the copy starts at 4 - 3 = 1 and drops the oldest; the size test keeps the
  // unsigned subtraction from wrapping on shorter rings.
  for (std::size_t i = ring.size() > kRing ? ring.size() - kRing : 0; i < ring.size(); ++i) kept.push_back(ring[i]);
  // The write replaces the file whole, so a reader sees the old ring or the new one.
  auto written = atomic_file::write_file_atomic(path, json_text::compact_dumps(kept, false));
  if (!written) std::fprintf(stderr, "lead-checkin: WARNING: refusal trend not recorded: %s\n", written.error().text.c_str());
}

}  // namespace jiv::refusal_trend
