#include "claims/flight/single_flight.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/flight/internal/process_state.h"
#include "claims/store/audit_events.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::single_flight {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace internal {

std::atomic<std::uint64_t>& holder_seq() {
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

std::atomic<void (*)()>& after_record_miss() {
  static std::atomic<void (*)()> hook{nullptr};
  return hook;
}

}  // namespace internal

namespace {

constexpr milliseconds kPoll{100};

std::string key_of(std::span<const std::string_view> tokens) {
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += normalize_token(tokens[i]);
  }
  return "flight:" + digest::hex(digest::blake3(joined));
}

// The digest part of the key, short enough for an event line and still telling flights apart.
std::string key_hash(std::string_view key) {
  auto colon = key.rfind(':');
  std::string_view tail = colon == std::string_view::npos ? key : key.substr(colon + 1);
  std::size_t end = 0;
  for (int chars = 0; chars < 12 && end < tail.size(); ++chars) end += text::decode_lenient(tail, end).len;
  return std::string(tail.substr(0, std::min(end, tail.size())));
}

// A - b, held at the limits of a signed 64-bit number.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::optional<std::int64_t> signed_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string_view outcome_word(FlightOutcome o) {
  switch (o) {
    case FlightOutcome::Spawn:
      return "spawn";
    case FlightOutcome::Cache:
      return "cache";
    case FlightOutcome::Join:
      return "join";
    case FlightOutcome::Timeout:
      return "timeout";
  }
  return "spawn";
}

std::string normalize_token(std::string_view token) {
  // Comma lists are sets to the commands they feed: the same items in another
  // order, spacing or repetition ask the same question and share one flight.
  if (token.find(',') == std::string_view::npos) return std::string(token);
  std::vector<std::string_view> pieces;
  std::string_view rest = token;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = text::trim(rest.substr(0, comma), text::Blanks::Unicode);
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back(',');
    out += pieces[i];
  }
  return out;
}

std::string flight_key(std::span<const std::string_view> tokens) { return key_of(tokens); }

std::string flight_key(std::span<const std::string> tokens) {
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  return key_of(views);
}

fs::path record_path(const fs::path& root, std::string_view key) {
  return root / ".jiv" / "flight" / (claims::encode_key(key) + ".json");
}

std::optional<std::string> read_record(const fs::path& path, std::optional<milliseconds> max_age, bool check_not_before,
                                       std::int64_t not_before_ms) {
  auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto at = doc->find("written_at_ms");
  if (at == doc->end()) return std::nullopt;
  auto written = signed_integer(*at);
  if (!written) return std::nullopt;
  // A record from the future (a clock stepped back) has a negative age: never stale.
  if (max_age && saturating_sub(claims::now_ms(), *written) > max_age->count()) return std::nullopt;
  if (check_not_before && *written < not_before_ms) return std::nullopt;
  auto out = doc->find("stdout");
  if (out == doc->end() || !out->is_string()) return std::nullopt;
  return out->get<std::string>();
}

void write_record(const fs::path& path, std::string_view output) {
  std::int64_t written = claims::now_ms();
  if (!text::valid_utf8(output)) return;
  fs::path dir = path.parent_path();
  if (dir.empty()) return;
  // Records are shared by every process of the machine, so the modes are the
  // open ones the caller's umask narrows, not the private modes of state files.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  Json rec = Json::object();
  rec["written_at_ms"] = written;
  rec["stdout"] = std::string(output);
  std::string body = json_text::compact_dumps(rec, false);
  std::string stem = path.has_stem() ? text::utf8_lossy(path.stem().string()) : std::string("flight");
  fs::path tmp = dir / ("." + stem + "." + std::to_string(::getpid()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  bool ok = atomic_file::write_all(fd, body) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // The rename is the publication: a reader sees the old record or the new one.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

std::string holder() {
  std::uint64_t seq = internal::holder_seq().fetch_add(1, std::memory_order_relaxed);
  return "single-flight:" + std::to_string(::getpid()) + ":" + std::to_string(seq);
}

FlightResult finish(std::string_view key, FlightOutcome outcome, std::optional<std::string> output,
                    steady_clock::time_point started, std::optional<std::string> note) {
  auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started).count();
  FlightResult r{std::move(output), static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), outcome};
  Json data = Json::object();
  data["key_hash"] = key_hash(key);
  data["outcome"] = std::string(outcome_word(outcome));
  data["waited_ms"] = r.waited_ms;
  data["answered"] = r.output.has_value();
  if (note) data["note"] = *note;
  claims::emit_audit_event(std::nullopt, "single_flight_gate", std::move(data));
  return r;
}

FlightResult run_or_join_at(const std::optional<fs::path>& root, std::string_view key, milliseconds max_age,
                            milliseconds join_budget, const Operation& op) {
  auto started = steady_clock::now();
  std::int64_t started_ms = claims::now_ms();
  std::optional<fs::path> flight_root = root ? root : claims_root::global_claims_root();
  if (!flight_root) return finish(key, FlightOutcome::Spawn, op(), started, "no-flight-root");

  fs::path path = record_path(*flight_root, key);
  if (auto cached = read_record(path, max_age, false, 0))
    return finish(key, FlightOutcome::Cache, std::move(cached), started, std::nullopt);

  std::string me = holder();
  claims::AcquireOpts opts;
  // The claim outlives a waiter's patience, and the store takes no shorter lease.
  opts.ttl_ms = std::max<std::int64_t>(join_budget.count(), claims::kMinTtlMs);
  opts.reason = "single-flight";
  opts.root = *flight_root;
  auto got = claims::acquire(key, me, opts);

  if (got.acquired()) {
    auto out = op();
    if (out) write_record(path, *out);
    (void)claims::release(key, me, *flight_root, std::nullopt);
    return finish(key, FlightOutcome::Spawn, std::move(out), started, std::nullopt);
  }
  if (auto* err = std::get_if<claims::AcquireOutcome::Error>(&got.value))
    return finish(key, FlightOutcome::Spawn, op(), started, "claim-error: " + err->message);

  // Held by another caller: wait for its record, never taking the claim or writing one.
  for (;;) {
    if (steady_clock::now() - started >= join_budget)
      return finish(key, FlightOutcome::Timeout, op(), started, std::nullopt);
    std::this_thread::sleep_for(kPoll);
    // Only an answer to a flight that began after this call asked counts as joined.
    if (auto joined = read_record(path, std::nullopt, true, started_ms))
      return finish(key, FlightOutcome::Join, std::move(joined), started, std::nullopt);
    if (auto* hook = internal::after_record_miss().load(std::memory_order_relaxed)) hook();
    if (claims::status(key, *flight_root).first != claims::ClaimState::Live) {
      // The holder publishes its record before it releases, so one that answered and
      // left between the read above and this check has its answer on disk now.
      if (auto joined = read_record(path, std::nullopt, true, started_ms))
        return finish(key, FlightOutcome::Join, std::move(joined), started, std::nullopt);
      return finish(key, FlightOutcome::Timeout, op(), started, "holder-gone-unanswered");
    }
  }
}

}  // namespace jiv::single_flight
