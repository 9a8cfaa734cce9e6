#include "claims/flight/flight_gate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/held_requests.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::flight_gate {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kDefaultTtlMs = 1'800'000;

// The value of the first occurrence of `flag` among the words after the key: the
// word that follows it, none when the flag is absent or the last word.
std::optional<std::string> flag_value(std::span<const std::string> words, std::string_view flag) {
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i] == flag) return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
  return std::nullopt;
}

// The --holder value of a command line that names a key, or none after the
// refusal of one that lacks either.
std::optional<std::string> holder_of(std::span<const std::string> words, std::string_view verb, std::ostream& err) {
  if (words.empty()) {
    err << verb << ": missing key\n";
    return std::nullopt;
  }
  auto holder = flag_value(words, "--holder");
  if (!holder) err << verb << ": missing --holder\n";
  return holder;
}

std::optional<fs::path> path_flag(std::span<const std::string> words, std::string_view flag) {
  auto v = flag_value(words, flag);
  if (!v) return std::nullopt;
  return fs::path(*v);
}

// The claim's expiry as a UTC stamp; none beyond what the clock type can hold.
Json expires_text(const std::optional<std::int64_t>& expires_at) {
  if (!expires_at) return nullptr;
  using Clock = time_text::Clock;
  constexpr std::int64_t kLimitMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() - 1000;
  if (*expires_at > kLimitMs || *expires_at < -kLimitMs) return nullptr;
  return time_text::rfc3339_seconds(Clock::time_point(std::chrono::milliseconds(*expires_at)));
}

Json acquired_receipt(std::string_view holder) {
  Json r = Json::object();
  r["acquired"] = true;
  r["holder"] = std::string(holder);
  return r;
}

void append_request(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  auto fd = safe_read::open_regular_append(file, 0666);
  if (!fd) return;
  std::string line = std::to_string(claims::now_ms()) + " " + std::to_string(::getpid()) + "\n";
  // One write: refused callers append without a lock, and a line must stay whole.
  (void)atomic_file::write_all(*fd, line);
  ::close(*fd);
}

}  // namespace

void print_receipt(const Json& value, std::ostream& out) { out << json_text::compact_dumps(value, false) << "\n"; }

std::optional<fs::path> requests_path(std::string_view key, const std::optional<fs::path>& root) {
  auto lock = claims::claim_path(key, root);
  if (!lock) return std::nullopt;
  return claims::held_requests_file(lock->parent_path(), key);
}

void reset_held_requests(std::string_view key, const std::optional<fs::path>& root) {
  auto file = requests_path(key, root);
  if (!file) return;
  std::error_code ec;
  fs::remove(*file, ec);
}

void held_receipt(std::string_view key, const std::optional<fs::path>& root, std::ostream& out) {
  auto [state, rec] = claims::status(key, root);
  std::uint64_t requests = 0;
  // A free key was released between the refused acquire and this look: nothing
  // holds it, so there is no flight to count the request against.
  if (state != claims::ClaimState::Free) {
    if (auto file = requests_path(key, root)) {
      append_request(*file);
      // The winner of the flight clears the count once it holds the key, which
      // can fall between this append and the count: this request counts itself.
      requests = std::max<std::uint64_t>(claims::count_held_requests(*file), 1);
    }
  }
  std::int64_t held_for_s = 0;
  if (rec) {
    std::int64_t since = claims::now_ms() - rec->acquired_at;
    held_for_s = since < 0 ? 0 : since / 1000;
  }
  Json r = Json::object();
  r["acquired"] = false;
  r["key"] = std::string(key);
  r["holder"] = rec ? rec->holder : std::string("unknown");
  r["held_for_s"] = held_for_s;
  r["expires"] = rec ? expires_text(rec->expires_at) : Json(nullptr);
  r["requests"] = requests;
  print_receipt(r, out);
}

int run_flight_acquire(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  auto holder = holder_of(words, "flight-acquire", err);
  if (!holder) return 2;
  const std::string& key = words[0];
  auto root = path_flag(words, "--claims-root");
  auto events = path_flag(words, "--events-dir");
  claims::AcquireOpts opts;
  // A time to live that does not read as a number is no error: the default holds.
  opts.ttl_ms = kDefaultTtlMs;
  if (auto t = flag_value(words, "--ttl-ms"))
    if (auto n = text::parse_decimal<std::int64_t>(*t, {.plus = true, .minus = true})) opts.ttl_ms = *n;
  opts.reason = "single-flight: " + flag_value(words, "--scope").value_or("backlog single-flight");
  opts.root = root;
  opts.events_root = events;
  if (auto p = flag_value(words, "--pid")) {
    if (auto pid = text::parse_pid(*p)) {
      opts.pid = *pid;
      opts.pid_provenance = "holder-process";
    }
  }

  auto got = claims::acquire_with_session_witness(key, *holder, opts, nullptr);
  if (got.acquired()) {
    reset_held_requests(key, root);
    print_receipt(acquired_receipt(*holder), out);
    return 0;
  }
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&got.value)) {
    err << "flight-acquire: " << e->message << "\n";
    return 3;
  }

  auto rec = claims::status(key, root).second;
  // A holder whose process is gone gives the flight up, whichever machine its
  // record names: the process was probed here, where the caller runs.
  bool gone = rec && rec->pid && claims::probe_pid(*rec->pid).kind == claims::PidProbe::Kind::Gone;
  if (gone) {
    (void)claims::release(key, rec->holder, root, events);
    if (claims::acquire_with_session_witness(key, *holder, opts, nullptr).acquired()) {
      reset_held_requests(key, root);
      print_receipt(acquired_receipt(*holder), out);
      return 0;
    }
  }
  held_receipt(key, root, out);
  return 0;
}

int run_flight_release(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  auto holder = holder_of(words, "flight-release", err);
  if (!holder) return 2;
  if (words[0].empty() || holder->empty()) {
    err << "flight-release: key and holder must be non-empty\n";
    return 3;
  }
  // The held-requests file stays: the refusals of this flight count until the key is acquired again.
  if (auto r = claim_store::release(words[0], *holder, path_flag(words, "--claims-root"), std::nullopt); !r) {
    err << "flight-release: " << r.error() << "\n";
    return 3;
  }
  print_receipt(Json{{"released", true}}, out);
  return 0;
}

int run_flight_acquire(std::span<const std::string> words) { return run_flight_acquire(words, std_streams::out(), std_streams::err()); }

int run_flight_release(std::span<const std::string> words) { return run_flight_release(words, std_streams::out(), std_streams::err()); }

}  // namespace jiv::flight_gate
