/*
 * Turns one `ps` listing into kills of orphaned test programs and a journal of them. sweep reads
 * the listing and hands it to reap_snapshot, which keeps the killed rows of reap_rows; there the
 * rows are parsed, filtered by program path, parent or zombie count and cache tag, then held back
 * by age or passed to kill_pinned. The listing is stale by the time a kill is due, so kill_pinned
 * checks the live process again before it signals.
 */
#include "daemon/reap/orphan_reap.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/reap/orphan_sweep.h"
#include "journal/event_store/append.h"
#include "journal/events/events.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/process_proof/pinned.h"
#include "os/process_proof/process_proof.h"

namespace jiv::orphan_reap {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

constexpr uint64_t kIntervalSecs = 300;
// A test binary whose run is gone but which keeps forking leaves zombies behind.
constexpr uint64_t kZombieFlood = 19;

struct PsRow {
  uint32_t pid = 0, ppid = 0;
  char state = '?';
  uint64_t elapsed = 0;
  std::string command;
};

// Splits off up to max_words - 1 words at blanks and keeps the rest whole as the last one, so a
// command keeps its inner spaces: with 7, "12 1 S 01:00 0.0 100 /x/a --b c" ends in "/x/a --b c".
// The views point into `s` and must not outlive it.
std::vector<std::string_view> blank_split(std::string_view s, size_t max_words) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size() && out.size() + 1 < max_words) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  auto rest = text::trim(s.substr(std::min(i, s.size())));
  if (!rest.empty()) out.push_back(rest);
  return out;
}

std::vector<PsRow> parse_rows(std::string_view text) {
  std::vector<PsRow> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    auto w = blank_split(text::trim(line), 7);
    // A row without a command has fewer than seven words and is dropped, as is one whose numbers
    // or age do not parse; the rest of the listing still counts.
    if (w.size() < 7 || w[0] == "PID") continue;
    auto pid = text::parse_decimal<uint32_t>(w[0]);
    auto ppid = text::parse_decimal<uint32_t>(w[1]);
    auto age = gc::parse_etime(w[3]);
    if (!pid || !ppid || !age || w[2].empty()) continue;
    rows.push_back(PsRow{*pid, *ppid, w[2][0], *age, std::string(w[6])});
  }
  return rows;
}

bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_ident(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// ".../debug/deps/<name>-<16 hex>" or the same under release: a built test program.
bool is_test_binary(std::string_view program) {
  for (std::string_view dir : {"/debug/deps/", "/release/deps/"}) {
    // The last match is used, and is_ident admits neither a slash nor a dash, so the program must
    // lie directly in deps: cap_test-0123456789abcdef passes, cap-test-0123456789abcdef does not.
    auto at = program.rfind(dir);
    if (at == std::string_view::npos) continue;
    auto leaf = program.substr(at + dir.size());
    auto dash = leaf.rfind('-');
    if (dash != std::string_view::npos && is_ident(leaf.substr(0, dash)) && is_hex16(leaf.substr(dash + 1)))
      return true;
  }
  return false;
}

std::string first_word(const std::string& command) {
  auto w = blank_split(command, 2);
  return w.empty() ? std::string() : std::string(w[0]);
}

// Killed only when the live process is still the one listed: pinned by a pidfd on
// its start time, of our user, with the listed parent and program.
std::string kill_pinned(const PsRow& row, const Host& host, bool& reaped) {
  reaped = false;
  // The start time is taken first because a pid alone can be reused; the pin is opened on both,
  // and the signal later goes through the pin, not the number.
  auto start = process_proof::process_start_time(row.pid);
  if (!start) return "already gone";
  if (process_proof::process_uid(row.pid) != host.uid.value_or(static_cast<uint32_t>(::getuid())))
    return "held: another user's process";
  auto pinned = process_proof::PinnedProcess::open(row.pid, *start);
  if (!pinned) return "already gone";
  auto now = census::ancestor_rows(row.pid, 1);
  if (now.empty() || now[0].pid != row.pid) return "already gone";
  // A changed parent also holds the kill: a program listed under parent 500 for its zombies and
  // adopted by 1 since then is left for a later listing to judge.
  if (now[0].ppid != row.ppid || first_word(now[0].command) != first_word(row.command))
    return "held: the process changed since the listing";
  if (!pinned->signal(SIGKILL)) {
    if (errno == ESRCH) return "already gone";
    return std::string("kill failed: ") + std::strerror(errno);
  }
  // Set once the signal is accepted; the exit itself is not waited for.
  reaped = true;
  return "SIGKILL sent";
}

Json tick_data(uint64_t acted, const std::optional<std::string>& skip_reason, const std::string& detail) {
  return tick_ledger::tick_data("orphan_reap", "daemon", acted, skip_reason, detail, kIntervalSecs);
}

}  // namespace

Json ReapRow::to_json() const {
  Json j = Json::object();
  j["pid"] = pid;
  j["elapsed_seconds"] = elapsed_seconds;
  j["zombies"] = zombies;
  j["command"] = command;
  if (owner_session) j["owner_session"] = *owner_session;
  j["reaped"] = reaped;
  j["reason"] = reason;
  return j;
}

uint64_t min_elapsed_secs(const fs::path& dir) {
  // The test switch lowers (or with 0 lifts) the age guard, so an agent's process
  // cannot use it.
  if (auto v = env::operator_switch("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS"))
    if (auto n = text::parse_decimal<uint64_t>(text::trim(*v), {.plus = false})) return *n;
  // Reached when the switch is unset or not a plain number, so a mistyped value does not count as
  // 0 and lift the guard.
  return agents_config::orphan_min_elapsed_secs(dir);
}

Result<std::string, PsError> read_ps(const Host& host) {
  auto out = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command(host.ps, {"-Ao", "pid,ppid,state,etime,%cpu,rss,command"}), host.ps_timeout_secs);
  if (!out) return tl::make_unexpected(PsError{"ps process table read failed: " + out.error().message()});
  // A command line can hold any bytes, and it ends up in JSON, which must be valid UTF-8.
  return text::utf8_lossy(out->out);
}

std::vector<ReapRow> reap_rows(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host) {
  const auto rows = parse_rows(ps_text);
  // Counted over the whole listing first, since a zombie child may be listed before or after its
  // parent.
  std::map<uint32_t, uint64_t> zombies;
  for (const auto& r : rows)
    if (r.state == 'Z') ++zombies[r.ppid];
  std::vector<ReapRow> out;
  for (const auto& r : rows) {
    const std::string program = first_word(r.command);
    if (!is_test_binary(program)) continue;
    const uint64_t z = zombies.count(r.pid) ? zombies[r.pid] : 0;
    // A program whose parent still lives qualifies only from 20 zombie children on; one under the
    // adopter needs none.
    if (r.ppid != host.adopter && z <= kZombieFlood) continue;
    // Only a program inside a real build directory: its target root carries the cache tag.
    std::error_code ec;
    // Three steps up from /w/target/debug/deps/x lead to /w/target, where the tag must be. A path
    // that cannot be read sets `ec` and counts as untagged.
    if (!fs::is_regular_file(fs::path(program).parent_path().parent_path().parent_path() / "CACHEDIR.TAG", ec))
      continue;
    ReapRow row{r.pid, r.elapsed, z, r.command, std::nullopt, false, ""};
    // Age is tested before `apply`, so a dry run also shows which programs are too young. An age
    // equal to the minimum is old enough.
    if (r.elapsed < min_age)
      row.reason =
          "younger than the minimum age (" + std::to_string(r.elapsed) + "s < " + std::to_string(min_age) + "s)";
    else if (!apply)
      row.reason = "dry-run: pass --apply to kill";
    else
      row.reason = kill_pinned(r, host, row.reaped);
    out.push_back(std::move(row));
  }
  // The busiest zombie makers first: they load the process table the most.
  std::stable_sort(out.begin(), out.end(), [](const ReapRow& a, const ReapRow& b) {
    return a.zombies != b.zombies ? a.zombies > b.zombies : a.pid < b.pid;
  });
  return out;
}

// With `apply` false this is always empty, since only kill_pinned sets reaped.
std::vector<ReapRow> reap_snapshot(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host) {
  std::vector<ReapRow> out;
  for (auto& r : reap_rows(ps_text, apply, min_age, host))
    if (r.reaped) out.push_back(std::move(r));
  return out;
}

std::vector<ReapRow> reap_sweep_once(bool apply, uint64_t min_age, const Host& host) {
  auto text = read_ps(host);
  if (!text) return {};
  return reap_snapshot(*text, apply, min_age, host);
}

void sweep(const fs::path& journal, const Host& host) {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  const uint64_t min_age = min_elapsed_secs(ec ? fs::path(".") : cwd);
  events::EventEmitter emitter(journal, "daemon");
  // One event per orphan reaped and the tick: one commit.
  event_store::AppendBatch batch;
  // Read here and not through reap_sweep_once, whose empty result would not tell a failed listing
  // from one with nothing to kill.
  auto text = read_ps(host);
  Json tick;
  if (!text) {
    tick = tick_data(0, std::string("process_table_unreadable"), "ps process table read failed");
  } else {
    auto killed = reap_snapshot(*text, true, min_age, host);
    for (const auto& r : killed)
      emitter.emit_unchecked(r.owner_session ? "orphan_owner_server_reaped" : "orphan_test_binary_reaped", r.to_json());
    tick = tick_data(killed.size(), std::nullopt,
                     "process table read; " + std::to_string(killed.size()) + " confirmed orphan(s) reaped");
  }
  // Emitted on both paths, so a sweep that could not read the table still leaves its tick, with
  // the skip reason.
  emitter.emit_unchecked("control_plane_tick", tick);
}

}  // namespace jiv::orphan_reap
