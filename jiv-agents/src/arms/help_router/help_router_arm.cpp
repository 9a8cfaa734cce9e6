/*
 * Follows up on routed calls for help by replaying the journal's help_route rows. Each scheduler
 * tick passes the gate in Arm::maybe_tick, which lets one sweep at a time run on its own thread.
 * The sweep reduces the rows to the latest per route key, then wakes the addressee of a due timer
 * or climbs an off-session question that went stale. Climbs are remembered by the row they append,
 * reminders only by the Reminded set in memory.
 */
#include "arms/help_router/help_router_arm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "arms/help_router/internal/process_state.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "daemon/context/context.h"
#include "drivers/claude/claude_drive.h"
#include "evidence/scrape/scrape.h"
#include "journal/event_rows/event_rows.h"
#include "journal/event_store/journal_text.h"
#include "needs/distress/help_router.h"

namespace jiv::help_router::arm {

namespace internal {

// The arm is built on the first call and keeps that call's root; later calls return the same arm
// whatever root they pass. This is what carries the last start, the running flag and the reminders
// from tick to tick.
Arm& daemon_arm(const std::filesystem::path& root) {
  static Arm arm(root);
  return arm;
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kWaitText =
    "help-router: your wait backoff elapsed. Re-check the condition you were waiting on; if it cleared, carry on, "
    "else re-emit <help class=\"wait\"> with fresh evidence.";
constexpr const char* kBudgetText =
    "help-router: your budget resume is due. The run was cut on its budget cap; resume from the resume receipt "
    "with the same cap. If the resumed run trips the cap again, the route asks the lead instead of you.";

// A missing or non-string value gives an empty string, so callers can compare or concatenate
// without checking first.
std::string str_at(const Json& j, const char* pointer) {
  const auto p = Json::json_pointer(pointer);
  if (!j.contains(p)) return {};
  const auto& v = j[p];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A negative, fractional or quoted number counts as absent, so the caller's default applies.
std::optional<std::uint64_t> unsigned_at(const Json& j, const char* pointer) {
  const auto p = Json::json_pointer(pointer);
  if (!j.contains(p) || !j[p].is_number_unsigned()) return std::nullopt;
  return j[p].get<std::uint64_t>();
}

/// The row's time in Unix seconds; none when absent or unparsable.
std::optional<std::int64_t> row_secs(const Json& row) {
  const auto ts = row.find("ts");
  if (ts == row.end() || !ts->is_string()) return std::nullopt;
  auto t = time_text::parse_rfc3339(ts->get<std::string>());
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Route and addressee are left out of the key, so a later row for the same run, node, class and
// turn replaces the earlier one even when it was routed elsewhere.
std::string route_key(const Json& row) {
  return str_at(row, "/run") + "|" + str_at(row, "/node") + "|" + str_at(row, "/data/class") + "|" +
         str_at(row, "/data/turn");
}

/// Whether the holder's Claude transcript ends with the router's delivery of `run`.
bool delivery_read(const std::string& holder, const std::string& run) {
  const auto transcript = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), holder);
  // A transcript that cannot be found or opened counts as unread, which lets the question climb.
  if (!transcript) return false;
  const int fd = ::open(transcript->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Only the end of a long transcript is read: at 300000 bytes the read starts at 37856 and
    // covers the last 262144.
    const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
    tail.resize(size - from);
    const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(from));
    tail.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  }
  ::close(fd);
  // The tail can begin in the middle of a UTF-8 sequence, so it is decoded leniently before the
  // search for the sender, a bar and the run.
  return text::utf8_lossy(tail).find(std::string(kSender) + "|" + run) != std::string::npos;
}

void climb(const fs::path& home, const fs::path& root, std::int64_t now, const Json& row, const Deps& deps) {
  const std::string run_id = str_at(row, "/run");
  const auto help_class = event_rows::parse_help_class(str_at(row, "/data/class")).value_or(
      event_rows::HelpClass::unclassified);
  const std::string class_word(event_rows::help_class_name(help_class));
  // A question without a ladder value climbs to rung 1, and one at rung 2 climbs to rung 3.
  const std::uint64_t rung = unsigned_at(row, "/data/ladder").value_or(0) + 1;
  const std::string holder = str_at(row, "/data/to");
  const std::string turn = str_at(row, "/data/turn");
  const auto node_it = row.find("node");
  const std::optional<std::string> node =
      node_it != row.end() && node_it->is_string() ? std::optional(node_it->get<std::string>()) : std::nullopt;
  const std::string text = "help-router: a question climbed the ladder (run " + run_id + ", class " + class_word +
                           "). The holder never read the delivery; a ruling is owed.";
  Json climbed = Json::object();
  climbed["ts"] = time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::seconds(now)));
  climbed["v"] = 1;
  climbed["type"] = "help_route";
  climbed["source"] = "help-router";
  climbed["run"] = run_id;
  climbed["data"] = Json{{"class", class_word}, {"route", "climbed"}, {"to", holder}, {"ladder", rung}, {"turn", turn}};
  if (node) climbed["node"] = *node;
  // Without its climbed row the question would climb again next sweep, so a
  // failed append delivers nothing and leaves the climb to the next sweep.
  if (!claims::append_event_line(paths::AgentsHome::at(home).events_jsonl(), climbed)) return;
  // The ladder is asked for position 3 at most, while the climbed row keeps the uncapped rung:
  // rung 5 is recorded as 5 but looked up as 3.
  const auto step = deps.ladder(node, holder, static_cast<std::uint32_t>(std::min<std::uint64_t>(rung, 3)),
                                           root);
  // A named holder is woken and the climb ends there; any other step falls through to a question
  // for the user.
  if (step.kind == help_router::LadderStep::Kind::holder && !step.holder.empty()) {
    (void)burn_watch::wake_with_text(step.holder, text, false, kSender, deps.run);
    return;
  }
  help_router::file_user_question(root, run_id, node, help_class, text,
                                  std::string("question lease expired on every rung"), rung,
                                  static_cast<std::uint32_t>(std::min<std::uint64_t>(rung, 3)), turn);
}

}  // namespace

burn_watch::CommandResult jiv_command(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty() || argv.front() != "jiv") return burn_watch::run_command(argv, cwd);
  std::vector<std::string> named = argv;
  named.front() = scrape::jiv_bin();
  return burn_watch::run_command(named, cwd);
}

void sweep(const fs::path& home, const fs::path& root, std::int64_t now, Reminded& reminded, const Deps& deps) {
  const std::string text = event_store::journal_text(paths::AgentsHome::at(home).events_jsonl(), {"help_route"});
  struct Kept {
    Json row;
    std::int64_t secs = 0;
  };
  std::unordered_map<std::string, Kept> latest;
  // The map has no stable iteration order, so the keys are kept in the order they were first seen.
  // A newer row replaces the value without moving its key.
  std::vector<std::string> order;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    std::string_view line = std::string_view(text).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With exceptions turned off a malformed line yields a discarded value, which is not an object
    // and is skipped below.
    Json row = Json::parse(line, nullptr, false);
    if (!row.is_object()) continue;
    // The time and the key are taken before the row is moved into the map.
    const auto secs = row_secs(row);
    const std::string key = route_key(row);
    auto it = latest.find(key);
    if (it == latest.end()) {
      order.push_back(key);
      latest.emplace(key, Kept{std::move(row), secs.value_or(0)});
    } else if (secs ? it->second.secs <= *secs : it->second.secs <= 0) {
      it->second = Kept{std::move(row), secs.value_or(0)};
    }
  }
  for (const auto& key : order) {
    const Kept& kept = latest.at(key);
    const Json& row = kept.row;
    const std::string run_id = str_at(row, "/run");
    if (run_id.empty()) continue;
    const std::string route = str_at(row, "/data/route");
    if (route == "timer") {
      const auto backoff = unsigned_at(row, "/data/backoff_secs").value_or(300);
      // A timer is due at exactly its backoff: with 120 seconds it is skipped at an age of 119 and
      // reminded at 120. Without a backoff value, 300 seconds apply.
      if (kept.secs + static_cast<std::int64_t>(backoff) > now) continue;
      // The row's time is part of the entry, so a newer timer row under the same key gets a
      // reminder of its own. The entry is made before the wake, so each row gets one attempt.
      if (!reminded.emplace(key, str_at(row, "/ts")).second) continue;
      const bool budget = str_at(row, "/data/class") == "budget";
      (void)burn_watch::wake_with_text(str_at(row, "/data/to"), budget ? kBudgetText : kWaitText, false, kSender,
                                       deps.run);
    } else if (route == "off-session") {
      const std::string delivery = str_at(row, "/data/delivery");
      if (delivery != "queued" && delivery != "handed") continue;
      // Only a handed delivery is looked up in the transcript; a queued one is judged by age
      // alone.
      if (delivery == "handed" && delivery_read(str_at(row, "/data/to"), run_id)) continue;
      // The waiting time applies only to a row with a readable time; an undated one climbs at
      // once.
      if (row_secs(row) && kept.secs + kClimbSecs > now) continue;
      climb(home, root, now, row, deps);
    }
  }
}

void Arm::maybe_tick(const fs::path& home, std::chrono::steady_clock::time_point now,
                     const std::function<void(std::function<void()>)>& spawn, const Deps& deps) {
  {
    // The lock guards last_start_ alone and is released before the sweep is handed over.
    std::lock_guard<std::mutex> lock(mu_);
    if (last_start_ && now - *last_start_ < kPeriod) return;
    // The start moves even when the sweep is still running and this one is skipped.
    last_start_ = now;
  }
  // The exchange tests and sets the flag in one step, so two due ticks cannot both start a sweep.
  // It also means the Reminded set has one user at a time and needs no lock.
  if (in_flight_->exchange(true)) return;
  // The flag and the reminders are captured as shared pointers and the rest by value, so the job
  // does not depend on the Arm or the caller's arguments staying alive.
  spawn([flag = in_flight_, reminded = reminded_, home, root = root_, deps] {
    // The destructor clears the flag when the job's scope ends; a flag left set would make every
    // later tick return early.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{*flag};
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(time_text::Clock::now().time_since_epoch()).count();
    sweep(home, root, std::max<std::int64_t>(secs, 0), *reminded, deps);
  });
}

void run_arm(const daemon::Ctx& ctx) {
  // The scheduler's line only gates; the sweep runs on a thread of its own so
  // a tick during a long sweep still moves the arm's last start.
  internal::daemon_arm(ctx.options.workdir)
      .maybe_tick(ctx.home.path(), std::chrono::steady_clock::now(),
                  [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
}

}  // namespace jiv::help_router::arm
