/*
 * Sends the breaches of a health report to the configured surfaces and holds back repeats.
 * `dispatch_notifications` reads the settings, takes the throttle lock, picks the breaches that
 * are due, tries each surface and falls back to the alert log when none delivered. Then it stamps
 * the breaches that are not alerts and saves the throttle file. The lock is held until it returns,
 * so delivery happens under it too. Storage failures do not reach the caller.
 */
#include "backlog/triage_health/notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage_health/breach.h"
#include "backlog/triage_health/internal/members.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/state_layout/state_layout.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/file_lock/file_lock.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::triage_health {

using detail::err_text;

using Json = json_text::Json;
namespace fs = std::filesystem;

namespace {

// Longer than the 10 seconds curl is given through `--max-time`, so curl normally gives up by
// itself before it is stopped from outside.
constexpr uint64_t kCurlSecs = 15;

// Gives nothing when the working directory cannot be read; callers then go without the throttle
// file and the alert log.
std::optional<fs::path> state_root() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return agents_config::state_dir(cwd);
}

std::string scope_text(const Json& report) {
  if (!report.is_object()) return {};
  auto it = report.find("scope");
  return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing member becomes null, so the payload has the same members for every report.
Json member_or_null(const Json& report, const char* key) {
  if (!report.is_object()) return nullptr;
  auto it = report.find(key);
  return it == report.end() ? Json(nullptr) : *it;
}

std::string key_of(const Json& b) {
  if (!b.is_object()) return {};
  auto it = b.find("key");
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the exact text `alert` counts; a missing or differently typed severity makes the breach
// subject to the throttle.
bool is_alert(const Json& b) {
  if (!b.is_object()) return false;
  auto it = b.find("severity");
  return it != b.end() && it->is_string() && it->get_ref<const std::string&>() == "alert";
}

std::string stamp(int64_t secs) {
  return time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::seconds(secs)));
}

// A target `curl` may be given: https, and no byte that would end or bend the
// configuration line it travels in.
bool postable(const std::string& target) {
  if (target.rfind("https://", 0) != 0) return false;
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The address travels on stdin as a curl configuration line, which keeps it out of the process
// list. Inside the quoted value a backslash or quote must be escaped, or it would alter or end the
// value; line breaks must have been ruled out by `postable` before. The payload starts with `{`,
// so `--data` does not take it for a file name, as it would with a leading `@`.
bool post(const std::string& target, const std::string& payload) {
  std::string line = "url = \"";
  for (char c : target) {
    if (c == '\\' || c == '"') line += '\\';
    line += c;
  }
  line += "\"\n";
  bounded_cmd::Command cmd("curl", {"-sS", "-X", "POST", "-H", "Content-Type: application/json", "--max-time", "10",
                                    "--data", payload, "--config", "-"});
  auto r = bounded_cmd::output_with_timeout_stdin(std::move(cmd), kCurlSecs, line);
  return r && r->exit_code() == std::optional<int>(0);
}

using Throttle = std::map<std::string, std::string>;

// A file that is missing, unreadable or not a JSON object gives an empty map, which makes every
// breach due. Members that are not text are skipped.
Throttle load_throttle(const fs::path& file) {
  Throttle t;
  auto body = safe_read::read_regular(file, safe_read::kStateDocCap);
  if (!body) return t;
  auto j = json_text::parse(*body);
  if (!j || !j->is_object()) return t;
  for (auto it = j->begin(); it != j->end(); ++it)
    if (it->is_string()) t[it.key()] = it->get<std::string>();
  return t;
}

void save_throttle(const fs::path& file, const Throttle& t) {
  Json j = Json::object();
  for (const auto& [k, v] : t) j[k] = v;
  (void)atomic_file::write_file_atomic(file, json_text::indented_dumps(j, 2, false));
}

// The window's end is inclusive: with 60 minutes, a breach stamped 12:00:00 is held back at
// 12:59:59 and due at 13:00:00. An unreadable stamp counts as due, while one in the future gives a
// negative elapsed time and holds the breach back.
bool due(const Json& b, int64_t throttle_minutes, int64_t now, const Throttle& state) {
  if (is_alert(b) || throttle_minutes <= 0) return true;
  auto it = state.find(key_of(b));
  if (it == state.end()) return true;
  auto at = time_text::parse_rfc3339(it->second);
  if (!at) return true;
  const int64_t stamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  // 128 bits are needed because the configured minutes may be any signed 64-bit value, and
  // multiplying by 60,000 could overflow.
  const __int128 elapsed = static_cast<__int128>(now) * 1000 - stamp_ms;
  const __int128 window = static_cast<__int128>(throttle_minutes) * 60'000;
  return elapsed >= window;
}

std::string webhook_payload(const Json& report, const std::vector<Json>& breaches) {
  Json p = Json::object();
  p["scope"] = member_or_null(report, "scope");
  p["breaches"] = Json(breaches);
  p["report_summary"] = member_or_null(report, "totals");
  p["timestamp"] = stamp(static_cast<int64_t>(time_text::now_epoch_secs()));
  return json_text::compact_dumps(p, false);
}

std::string discord_payload(const Json& report, const std::vector<Json>& breaches) {
  std::string content = fmt::format("**Backlog health breach** ({})", scope_text(report));
  for (const Json& b : breaches) content += "\n- " + breach_line(b);
  Json p = Json::object();
  p["content"] = content;
  return json_text::compact_dumps(p, false);
}

}  // namespace

// Writes a line with time and scope, then one tab-indented line per breach. The entry is put
// together first so that it can be appended in one call. Every failure is silent, a link in the
// log's place included.
void log_breaches(const std::vector<Json>& breaches, const Json& report) {
  auto root = state_root();
  if (!root) return;
  const fs::path log = state_layout::place(*root, "health-alerts.log");
  std::error_code ec;
  private_mode::create_private_directories(log.parent_path(), ec);
  std::string entry = fmt::format("{}\t{}\n", stamp(static_cast<int64_t>(time_text::now_epoch_secs())), scope_text(report));
  for (const Json& b : breaches) entry += "\t" + breach_line(b) + "\n";
  // Owner-only, and never through a link: the log lies under the state root.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)atomic_file::write_all(fd, entry);
  ::close(fd);
}

void dispatch_notifications(const Json& report, const std::vector<Json>& breaches, const Json& config) {
  if (!config.is_object()) return;
  // Only a boolean false switches notifications off; a missing member or one of another type
  // leaves them on.
  if (auto en = config.find("enabled"); en != config.end() && en->is_boolean() && !en->get<bool>()) return;
  static const Json empty = Json::object();
  const Json* notes = &empty;
  // Points into `config` or at the static empty object, so nothing is copied and the lookups below
  // need no null check.
  if (auto n = config.find("notifications"); n != config.end() && n->is_object()) notes = &*n;
  std::vector<std::string> surfaces;
  if (auto s = notes->find("surfaces"); s != notes->end() && s->is_array())
    for (const Json& x : *s)
      if (x.is_string()) surfaces.push_back(x.get<std::string>());
  // Also reached when the list holds no text at all, so a broken setting still yields a visible
  // message.
  if (surfaces.empty()) surfaces = {"terminal"};
  int64_t throttle_minutes = 60;
  if (auto t = notes->find("throttle_minutes"); t != notes->end() && t->is_number_integer()) {
    // An unsigned value above the signed range is passed over and leaves the 60 minutes standing.
    // Zero or a negative value is accepted and turns the throttle off in `due`.
    if (!t->is_number_unsigned() || t->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      throttle_minutes = t->get<int64_t>();
  }
  // Taken once, so the due test and the new stamps agree. Waiting for the lock may let another
  // check write a later stamp, which `due` treats as still inside the window.
  const int64_t now = static_cast<int64_t>(time_text::now_epoch_secs());

  std::optional<fs::path> state_file;
  if (auto root = state_root()) state_file = state_layout::place(*root, "health-throttle.json");
  // The throttle is read, stamped and written back under one lock, so two
  // checks at once cannot lose each other's stamps.
  std::optional<file_lock::FileLock> lock;
  if (state_file) {
    std::error_code ec;
    private_mode::create_private_directories(state_file->parent_path(), ec);
    // If the lock cannot be had, the run goes on: the throttle is still read and notices still go
    // out, but nothing is saved at the end.
    if (auto l = file_lock::lock_exclusive(fs::path(state_file->string() + ".lock"), detail::kFileLockWait)) lock = std::move(*l);
  }
  Throttle state = state_file ? load_throttle(*state_file) : Throttle{};

  std::vector<Json> due_list;
  for (const Json& b : breaches)
    if (due(b, throttle_minutes, now, state)) due_list.push_back(b);
  if (due_list.empty()) return;

  bool delivered = false;
  for (const std::string& surface : surfaces) {
    if (surface == "terminal") {
      std::string out = fmt::format("Backlog health breach in {}:\n", scope_text(report));
      for (const Json& b : due_list) out += "  " + breach_line(b) + "\n";
      err_text(out);
      delivered = true;
    } else if (surface == "log_only") {
      log_breaches(due_list, report);
      delivered = true;
    } else if (surface == "webhook" || surface == "discord") {
      const char* key = surface == "webhook" ? "webhook_url" : "discord_channel";
      auto t = notes->find(key);
      // A surface without its target is reported and skipped without counting as delivered, so the
      // log fallback below stays possible.
      if (t == notes->end() || !t->is_string()) {
        err_text(fmt::format("health_monitor: {} surface requested but {} is unset\n", surface, key));
        continue;
      }
      const std::string& target = t->get_ref<const std::string&>();
      if (postable(target)) {
        const std::string payload =
            surface == "discord" ? discord_payload(report, due_list) : webhook_payload(report, due_list);
        // `post` has to stand on the left: with `delivered` first, the short circuit would skip
        // the request once another surface had succeeded.
        delivered = post(target, payload) || delivered;
      } else if (surface == "discord") {
        err_text(fmt::format("health_monitor: discord surface configured with channel {} but no helper is wired; "
                             "configure a Discord webhook URL or use the webhook surface instead. Falling through.\n",
                             text::debug_quoted(target)));
      } else {
        // The address is not shown: a webhook URL usually carries its secret.
        err_text("health_monitor: webhook surface needs an https:// webhook_url without control characters; "
                 "nothing posted\n");
      }
    } else {
      err_text(fmt::format("health_monitor: unknown notification surface {}\n", text::debug_quoted(surface)));
    }
  }
  // Covers the case where every surface was unknown, lacked a usable target or failed to post. The
  // breaches are stamped afterwards all the same, so the throttle applies to them too.
  if (!delivered) log_breaches(due_list, report);
  // Alerts get no stamp, since `due` lets them through without looking at the throttle.
  for (const Json& b : due_list)
    if (!is_alert(b)) state[key_of(b)] = stamp(now);
  // Saving without the lock could overwrite stamps that another check has just written.
  if (state_file && lock) save_throttle(*state_file, state);
}

}  // namespace jiv::backlog::triage_health
