// The bounce of a launchd agent: the in-flight check that spares a young
// tick, the record of who asked, bootout, bootstrap with retries and the
// optional kickstart. Every child runs under the child limit in its own group.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "pr_watch/refresh/internal/process_state.h"
#include "pr_watch/refresh/refresh.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::refresh {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A tick younger than this is left to finish; an older one is taken as stuck.
constexpr std::int64_t kYoungTickSecs = 599;
// Counted in code points, not bytes, because record_bounce cuts with first_code_points; a
// multi-byte character in the parent's command line is never split.
constexpr std::size_t kParentChars = 160;
// What precedes the number in `launchctl list <label>` output while the job has a process. A
// loaded but idle job prints no such entry.
constexpr std::string_view kPidMarker = "\"PID\" = ";

// Computed afresh for each child, so every launchctl or ps run gets the whole limit. A bounce that
// starts several children can therefore last several limits.
std::chrono::steady_clock::time_point deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(internal::child_limit_ms.load());
}

void wait_for(std::chrono::milliseconds ms) {
  if (internal::pause) internal::pause(ms);
  else std::this_thread::sleep_for(ms);
}

// Signs are accepted here, so callers must check the range themselves: "-3" parses, and
// tick_in_flight then refuses it.
std::optional<std::int64_t> signed_decimal(std::string_view t) {
  return text::parse_decimal<std::int64_t>(t, text::DecimalForm{.plus = true, .minus = true});
}

std::string seconds_stamp_micros() {
  return time_text::rfc3339_micros(time_text::now());
}

// A clock set before 1970 gives 0 rather than a negative stamp.
double unix_seconds_now() {
  auto d = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return d < 0 ? 0 : d;
}

// The PID launchd reports for a running watcher tick.
std::optional<std::int32_t> listed_pid(const std::string& listing) {
  // With `"PID" = 4242;` i stops on the 4 and j on the semicolon, so the slice is "4242". No
  // marker, no digits or a number beyond 32 bits all mean no PID, which keeps the narrowing cast
  // below exact.
  auto at = listing.find(kPidMarker);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + kPidMarker.size(), j = i;
  while (j < listing.size() && listing[j] >= '0' && listing[j] <= '9') ++j;
  if (j == i) return std::nullopt;
  auto v = text::parse_decimal<std::int64_t>(std::string_view(listing).substr(i, j - i));
  if (!v || *v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Asks about the watcher's own label, whichever agent is being bounced. An operator switch that is
// set decides alone: launchctl and ps are not run, the age is not checked, and a value that is no
// positive 32-bit number means no tick.
std::optional<std::int32_t> tick_in_flight() {
  if (auto v = env::operator_switch("JIV_TEST_PR_WATCH_TICK_PID")) {
    auto pid = signed_decimal(*v);
    if (pid && *pid > 0 && *pid <= INT32_MAX) return static_cast<std::int32_t>(*pid);
    return std::nullopt;
  }
  auto pid = listed_pid(stdout_of("launchctl", {"list", std::string(status::kLabel)}));
  if (!pid) return std::nullopt;
  // The process may end between the two commands; ps then yields an empty text, the age cannot be
  // parsed and the tick counts as gone.
  auto age = etime_seconds(text::trim(stdout_of("ps", {"-o", "etime=", "-p", std::to_string(*pid)})));
  // "09:59" is 599 and still defers the bounce; "10:00" is 600 and does not.
  if (!age || *age > kYoungTickSecs) return std::nullopt;
  return pid;
}

}  // namespace

// The day count is cut off at the dash, then the rest is split at colons. "1-00:00:00" gives days
// 1 and pieces 0, 0, 0, so 86400; "01:02:03" gives (1 * 60 + 2) * 60 + 3 = 3723.
std::optional<std::int64_t> etime_seconds(std::string_view t) {
  std::int64_t days = 0;
  if (auto dash = t.find('-'); dash != std::string_view::npos) {
    auto d = signed_decimal(t.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    t.remove_prefix(dash + 1);
  }
  std::vector<std::int64_t> pieces;
  while (true) {
    auto colon = t.find(':');
    // With no colon left, substr up to npos takes the whole rest, so the last piece is parsed by
    // the same line before the loop ends.
    auto v = signed_decimal(t.substr(0, colon));
    if (!v) return std::nullopt;
    pieces.push_back(*v);
    if (colon == std::string_view::npos) break;
    t.remove_prefix(colon + 1);
  }
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  std::int64_t hours = pieces.size() == 3 ? pieces[0] : 0;
  std::int64_t minutes = pieces[pieces.size() - 2], seconds = pieces.back();
  // The unsigned casts turn a negative number into a huge one, so a single comparison refuses both
  // ends of the range.
  if (static_cast<std::uint64_t>(minutes) >= 100 || static_cast<std::uint64_t>(seconds) >= 60) return std::nullopt;
  return ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
}

// The flag separates two kinds of failure: bounce may retry a plain -1, but gives up at once on a
// timeout.
std::pair<int, bool> run_launchctl_timed(const std::vector<std::string>& args) {
  if (auto script = env::operator_switch("JIV_TEST_PR_WATCH_LAUNCHCTL")) {
    // The index is taken before the script is examined, so a malformed or missing entry still uses
    // up its turn and later calls stay aligned with theirs.
    const std::uint64_t index = internal::launchctl_call.fetch_add(1);
    auto doc = json_text::parse(*script);
    if (!doc || !doc->is_array() || index >= doc->size()) return {-1, false};
    const Json& e = (*doc)[index];
    // An entry must be [integer, boolean]; 1.0 is not an integer here, so [1.0,false] reads as -1.
    if (!e.is_array() || e.size() < 2 || !e[0].is_number_integer() || !e[1].is_boolean()) return {-1, false};
    auto v = json_text::i64_member(Json{{"v", e[0]}}, "v");
    return {v ? static_cast<int>(static_cast<std::int32_t>(*v)) : -1, e[1].get<bool>()};
  }
  auto out = bounded_cmd::output_until(bounded_cmd::Command("launchctl", args), deadline());
  if (!out) return {-1, false};
  if (out->timed_out) return {-1, true};
  if (auto code = out->exit_code()) return {*code, false};
  return {-1, false};
}

// Failure and silence look the same to callers. Both uses accept that: no PID or age means no tick
// in flight, and no command line leaves the recorded parent empty.
std::string stdout_of(const std::string& program, const std::vector<std::string>& args) {
  auto out = bounded_cmd::output_until(bounded_cmd::Command(program, args), deadline());
  if (!out || out->timed_out || !out->success()) return {};
  return text::valid_utf8(out->out) ? out->out : std::string();
}

// The fields are gathered once and used twice: flat after "ts" in the record file, nested under
// "data" in the event. Write errors are dropped so that bookkeeping cannot stop a bounce.
void record_bounce(std::string_view caller, bool deferred, const fs::path& state_root) {
  const pid_t pid = ::getpid(), ppid = ::getppid();
  std::string parent(text::first_code_points(
      text::trim(stdout_of("ps", {"-o", "command=", "-p", std::to_string(ppid)}), text::Blanks::Unicode), kParentChars));
  Json data = Json::object();
  data["caller"] = std::string(caller);
  data["pid"] = pid;
  data["ppid"] = ppid;
  data["parent"] = parent;
  data["deferred"] = deferred;
  std::error_code ec;
  fs::create_directories(state_root, ec);
  // A deferral leaves the file alone, so it goes on describing the last bounce that went ahead;
  // the event journal receives both kinds.
  if (!deferred) {
    Json record = Json::object();
    record["ts"] = unix_seconds_now();
    for (auto& [k, v] : data.items()) record[k] = v;
    // A temporary unique to this writer, private, renamed over the record.
    (void)atomic_file::write_file_atomic(state_root / "pr-watch-bounce.json", json_text::compact_dumps(record, false) + "\n",
                                         0600);
  }
  Json env = Json::object();
  env["ts"] = seconds_stamp_micros();
  env["type"] = "pr_watch_bounce";
  env["source"] = "daemon";
  // The move must stay after the copy into the record above, since it empties `data`.
  env["data"] = std::move(data);
  (void)event_store::append_envelope(state_root / "events.jsonl", json_text::compact_dumps(env, false));
}

LeafOutput bounce(const fs::path& plist, std::string_view label, bool kick, bool check_tick, std::string_view caller,
                  const fs::path& state_root) {
  // Only wording for the messages; the limit in force is internal::child_limit_ms, so a change to
  // one needs the other.
  const char* limit = "10";
  const bool watcher = label == status::kLabel;
  if (check_tick) {
    if (auto pid = tick_in_flight()) {
      if (watcher) record_bounce(caller, true, state_root);
      // Code 0: a deferral is a normal outcome, not a failure.
      return {fmt::format("tick in flight (pid {}); bounce deferred", *pid), 0};
    }
  }
  // For uid 501 the domain is gui/501 and the target gui/501/<label>. bootstrap takes the domain
  // and a plist, while bootout and kickstart take the target.
  const std::string domain = fmt::format("gui/{}", ::getuid());
  const std::string target = fmt::format("{}/{}", domain, label);
  // Written before launchctl is touched, so the record exists even when a later step fails or
  // times out.
  if (watcher) record_bounce(caller, false, state_root);

  // The exit code is ignored on purpose: bootout also fails when the agent was not loaded, and
  // bootstrap can still succeed then. Only a timeout ends the bounce.
  if (auto [code, timed_out] = run_launchctl_timed({"bootout", target}); timed_out)
    return {fmt::format("`launchctl bootout {}` timed out after {}s", target, limit), 1};

  int last = 0;
  // Three pauses lie between four tries, 1.5 s in total; the number of tries below must stay one
  // above the number of pauses.
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(750)};
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) wait_for(pauses[attempt - 1]);
    auto [code, timed_out] = run_launchctl_timed({"bootstrap", domain, plist.string()});
    // A timeout is not retried, so a hanging launchctl costs one limit here and not four.
    if (timed_out) return {fmt::format("`launchctl bootstrap {}` timed out after {}s", domain, limit), 1};
    last = code;
    if (code == 0) break;
  }
  if (last != 0)
    return {fmt::format("`launchctl bootstrap {} {}` failed (rc={})", domain, plist.string(), last), 1};
  if (!kick) return {fmt::format("bootstrapped {}; first run at its scheduled time", target), 0};
  // The watcher's plist has RunAtLoad false, so without this the first tick would wait a whole
  // StartInterval.
  auto [code, timed_out] = run_launchctl_timed({"kickstart", "-k", target});
  if (timed_out) return {fmt::format("`launchctl kickstart -k {}` timed out after {}s", target, limit), 1};
  if (code != 0) return {fmt::format("`launchctl kickstart -k {}` failed (rc={})", target, code), 1};
  return {fmt::format("bounced {}; awaiting first tick", target), 0};
}

}  // namespace jiv::pr_watch::refresh
