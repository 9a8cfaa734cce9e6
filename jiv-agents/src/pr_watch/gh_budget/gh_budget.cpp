/*
 * Decides whether a `gh` command may run now, from a points budget that processes share through
 * one JSON ledger file. An admission weighs the command's words, locks, reads the ledger, tests
 * the backoff and then the cap, and stamps the ledger if it admits at a cost. Recording a refusal
 * runs the same lock, read and replace, and sets the backoff that later admissions meet. The JSON
 * doors and the status line sit on top and supply the default path and the wall clock. Besides the
 * file, the shared state is one flag per process that keeps a warning from repeating.
 */
#include "pr_watch/gh_budget/gh_budget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "config/agents_config/agents_config.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::gh_budget {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr const char* kLedgerName = "github-request-budget.json";
constexpr std::int64_t kWindowMs = 60'000;
constexpr std::int64_t kRunWindowMs = 900'000;  // refusals this close belong to one run
constexpr std::int64_t kFirstBackoffMs = 60'000, kLongestBackoffMs = 900'000;
constexpr std::size_t kLedgerCap = 16u << 20;

// During a backoff, one costly command may pass as a probe once this long has gone by since the
// last probe.
constexpr std::int64_t kHalfOpenGapMs = 30'000;
constexpr std::uint32_t kDefaultCap = 450;

// A member that is missing, not an integer or too large for a signed 64-bit number reads as 0,
// which in the time fields means that the event has not happened.
std::int64_t int_or_zero(const Json& obj, const char* key) { return json_text::i64_member(obj, key).value_or(0); }

// ledger_path builds its fallback from the same two parts, and untrusted_dir recognises the
// directory by comparing paths, so both places must change together.
fs::path shared_fallback_dir() {
  std::error_code ec;
  return fs::temp_directory_path(ec) / "jiv-locks";
}

// The fallback directory lies in the shared temporary directory, where another
// user could make it first and hold every program of the machine in a forged
// backoff or read its command stamps: it is used only when it is this user's
// own and private. Any other ledger place is the state root's.
std::optional<std::string> untrusted_dir(const fs::path& ledger) {
  const fs::path dir = ledger.parent_path();
  if (dir != shared_fallback_dir()) return std::nullopt;
  // Creating first and inspecting afterwards puts an existing directory through the same checks as
  // a new one; EEXIST is therefore no error here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this name is seen as a link and fails the
  // directory test below.
  if (::lstat(dir.c_str(), &st) != 0) return fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno));
  // Any permission bit for group or others disqualifies the directory: 0755 & 077 leaves 055,
  // while 0700 & 077 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return dir.string() + " is not private to this user";
  return std::nullopt;
}

// Said once per process: every admission after the first meets the same directory.
std::atomic<bool> g_untrusted_said{false};

bool refuse_untrusted(const fs::path& ledger) {
  auto why = untrusted_dir(ledger);
  if (!why) return false;
  // exchange returns the old value, so one caller alone sees false and prints, even when several
  // threads get here together.
  if (!g_untrusted_said.exchange(true))
    std::fprintf(stderr, "gh-budget: %s; the budget ledger is not used\n", why->c_str());
  return true;
}

// The window is half open: a stamp exactly 60,000 ms old no longer counts, one of 59,999 ms does.
// A stamp later than `now` has a negative age and counts too.
std::int64_t window_sum(const BudgetLedger& l, std::int64_t now) {
  std::int64_t sum = 0;
  for (const auto& [at, points] : l.stamps)
    if (now - at < kWindowMs) sum += points;
  return sum;
}

// The lock is held on a sibling file, the ledger's name plus ".lock", so replacing the ledger
// leaves the locked file in place. The caller must keep the returned guard alive until its write
// is done.
Result<file_lock::FileLock, std::string> take_lock(const fs::path& path) {
  fs::path lock_path = path;
  lock_path += ".lock";
  // The budget is shared by every program on the machine; a holder keeps the
  // lock only for one read-modify-write, so the wait has no deadline of its own.
  auto lock = file_lock::lock_exclusive(lock_path, std::chrono::hours(24 * 365), std::chrono::milliseconds(2));
  if (!lock) return Err("cannot open lock " + lock_path.string() + ": " + lock.error().text);
  return std::move(*lock);
}

// Cause, points, cap and wait must be set in the admission before this is called. The one
// retry_after_s fills both waits in the text.
std::string refusal_text(const Admission& a) {
  return fmt::format(
      "gh budget: fleet GitHub rate limit held locally ({}: {}/{} points in 60s | backoff {}s left); this command did "
      "not reach GitHub. Retry after {}s. Ledger: jiv-agents fleet-incident gh-budget status",
      a.cause.value_or(""), a.points_60s, a.cap, a.retry_after_s, a.retry_after_s);
}

// substr shortens the count to what is there, so a word shorter than the prefix compares unequal
// instead of reading past its end.
bool starts(std::string_view w, std::string_view prefix) { return w.substr(0, prefix.size()) == prefix; }

void print_line(const Json& doc) { std::fputs((doc.dump() + "\n").c_str(), stdout); }

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::uint32_t cap_from_env() {
  auto v = env::var("JIV_GH_BUDGET_POINTS_PER_MIN");
  if (!v) return kDefaultCap;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Ten digits are enough for the largest 32-bit value and cannot overflow the 64-bit sum; the
  // range test after the loop turns away values such as 4294967296. Leading zeros count towards
  // the ten.
  if (s.empty() || s.size() > 10) return kDefaultCap;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultCap;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return kDefaultCap;
  return static_cast<std::uint32_t>(n);
}

namespace command_args {
// Stops at the first word that is not one of the global options, so {"-R", "o/r", "pr", "merge"}
// becomes {"pr", "merge"}. An option whose value is missing yields an empty list, which points_for
// weighs as 1.
std::vector<std::string> strip(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "-R" || w == "--repo" || w == "--hostname") {
      if (i + 1 >= args.size()) return {};
      i += 2;
    } else if ((w.size() >= 3 && starts(w, "-R")) || starts(w, "--repo=") || starts(w, "--hostname=")) {
      i += 1;
    } else {
      break;
    }
  }
  return {args.begin() + static_cast<std::ptrdiff_t>(i), args.end()};
}
}  // namespace command_args

// The first method found decides and later ones are not looked at. The word after a lone -X or
// --method is taken as the method whatever it looks like; at the end of the list it names none.
bool rest_write(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    std::optional<std::string> method;
    if (starts(w, "--method="))
      method = w.substr(9);
    else if ((w == "--method" || w == "-X") && i + 1 < args.size())
      method = args[i + 1];
    else if (w.size() >= 3 && starts(w, "-X"))
      method = w.substr(2);
    if (!method) continue;
    // Upper-casing ASCII letters makes `-X post` weigh the same as `-X POST`.
    for (char& c : *method)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return *method == "POST" || *method == "PATCH" || *method == "DELETE" || *method == "PUT";
  }
  return false;
}

std::uint32_t points_for(const std::vector<std::string>& raw) {
  std::vector<std::string> a = command_args::strip(raw);
  // Global options may also stand between `pr` and its subcommand. The second strip moves the
  // subcommand to a[1], where second_is looks for it.
  if (!a.empty() && a[0] == "pr") {
    // pr -R o/r merge reads as pr merge.
    std::vector<std::string> rest = command_args::strip({a.begin() + 1, a.end()});
    a.resize(1);
    a.insert(a.end(), rest.begin(), rest.end());
  }
  if (a.empty()) return 1;
  const std::string& first = a[0];
  auto second_is = [&](std::initializer_list<std::string_view> words) {
    if (a.size() < 2) return false;
    for (auto w : words)
      if (a[1] == w) return true;
    return false;
  };
  for (std::string_view free : {"help", "--help", "version", "--version", "alias", "config", "completion"})
    if (first == free) return 0;
  if (first == "pr") return second_is({"merge", "close", "ready", "create", "review", "comment", "edit"}) ? 5 : 1;
  if (first == "issue") return second_is({"comment", "create"}) ? 5 : 1;
  if (first == "release") return second_is({"create"}) ? 5 : 1;
  if (first != "api") return 1;
  if (a.size() > 1 && a[1] == "rate_limit") return 0;
  // `graphql` may stand anywhere among the words, but it needs at least one word after it to have
  // a query to weigh.
  auto g = std::find(a.begin(), a.end(), "graphql");
  if (g != a.end() && g + 1 != a.end()) {
    // The last candidate found is the one weighed: a `query=` field in any of its spellings, or a
    // bare word. Fields with other names leave the candidate as it was.
    std::optional<std::string> candidate;
    for (auto it = g + 1; it != a.end(); ++it) {
      const std::string& w = *it;
      if (starts(w, "--field=") || starts(w, "--raw-field=")) {
        std::string_view value = std::string_view(w).substr(w.find('=') + 1);
        if (starts(value, "query=")) candidate = std::string(value.substr(6));
      } else if (w == "-f" || w == "-F" || w == "--field" || w == "--raw-field") {
        if (it + 1 == a.end()) break;
        ++it;
        if (starts(*it, "query=")) candidate = it->substr(6);
      } else if (starts(w, "-")) {
        continue;
      } else {
        candidate = w;
      }
    }
    if (candidate) {
      // Leading blanks are dropped so that "  mutation { x }" is still recognised by its first
      // word.
      std::string_view q = *candidate;
      while (!q.empty() && (q.front() == ' ' || q.front() == '\t' || q.front() == '\n' || q.front() == '\r' ||
                            q.front() == '\f' || q.front() == '\v'))
        q.remove_prefix(1);
      // A query read from a file cannot be told from a mutation: it is weighed as one.
      if (starts(q, "@") || starts(q, "mutation")) return 5;
    }
  }
  // A GraphQL call that is not weighed as a mutation also ends here, so an explicit `-X POST`
  // still makes it cost 5.
  return rest_write(a) ? 5 : 1;
}

Result<Admission, std::string> admit(const fs::path& path, const std::vector<std::string>& args, std::int64_t now,
                                     std::uint32_t cap) {
  const std::uint32_t points = points_for(args);
  Admission out;
  out.cap = cap;
  // Declared at function level so that the lock lasts from the read to the write. If it were
  // released in between, two processes could admit against the same sum and one stamp would be
  // lost.
  std::optional<file_lock::FileLock> lock;
  BudgetLedger ledger;
  const bool trusted = !refuse_untrusted(path);
  if (trusted) {
    auto taken = take_lock(path);
    if (!taken) return Err(std::move(taken.error()));
    lock.emplace(std::move(*taken));
    ledger = read_ledger(path);
  } else {
    // The decision then runs on an empty ledger: no backoff holds, the used sum is 0, and nothing
    // is written.
    ledger.state = LedgerState::unreadable;
  }
  out.ledger = ledger.state;
  const std::int64_t used = window_sum(ledger, now);
  auto stamp = [&] {
    ledger.stamps.emplace_back(now, points);
    // A failed write does not change the answer: the command was admitted.
    if (trusted) (void)write_ledger(path, ledger, now);
    out.admitted = true;
    out.points_60s = used + points;
  };
  // Free commands are answered before the backoff and the cap are looked at, so they pass in
  // either state and leave no stamp.
  if (points == 0) {
    out.admitted = true;
    out.points_60s = used;
    return out;
  }
  if (now < ledger.backoff_until_ms) {
    // A last probe time of 0 means none was ever made, so the first costly command in the first
    // backoff goes through at once.
    if (ledger.last_half_open_ms != 0 && now - ledger.last_half_open_ms < kHalfOpenGapMs) {
      out.cause = "backoff";
      // The division rounds down, so the last part of a second would read as 0; max raises it to
      // 1.
      out.retry_after_s = std::max<std::int64_t>(1, (ledger.backoff_until_ms - now) / 1000);
      out.points_60s = used;
      out.refusal = refusal_text(out);
      return out;
    }
    // The half-open probe: one costly command per 30 s finds out whether GitHub
    // takes requests again; the cap is not checked for it.
    ledger.last_half_open_ms = now;
    stamp();
    return out;
  }
  // The cap itself may be reached: with 5 points used and a cap of 10, a command of 5 passes and
  // the next one of 1 is refused.
  if (used + points <= static_cast<std::int64_t>(cap)) {
    stamp();
    return out;
  }
  out.cause = "budget";
  out.points_60s = used;
  // With no stamps at all, a refusal means that the command alone costs more than the cap, so no
  // stamp gives a time to wait for.
  if (ledger.stamps.empty()) {
    out.retry_after_s = 60;
  } else {
    std::int64_t oldest = ledger.stamps.front().first;
    // Searched for rather than taken from the front, because callers fix their time before they
    // wait for the lock and stamps can land out of order.
    for (const auto& st : ledger.stamps) oldest = std::min(oldest, st.first);
    // With the oldest stamp 20,500 ms old, (60,000 - 20,500) / 1000 gives 39 s. The ledger as read
    // may still hold expired stamps, whose negative result is raised to 1.
    out.retry_after_s = std::clamp<std::int64_t>((oldest + kWindowMs - now) / 1000, 1, 60);
  }
  out.refusal = refusal_text(out);
  return out;
}

BudgetSnapshot snapshot(const fs::path& path, std::int64_t now) {
  BudgetSnapshot out;
  BudgetLedger ledger;
  // Asks untrusted_dir directly, so a status query prints no warning; the `unreadable` state
  // reports it instead.
  if (untrusted_dir(path))
    ledger.state = LedgerState::unreadable;
  else
    ledger = read_ledger(path);
  out.points_60s = window_sum(ledger, now);
  // Rounds down, so 49,500 ms shows as 49 and the last part of a second as 0.
  out.backoff_remaining_s = std::max<std::int64_t>(0, ledger.backoff_until_ms - now) / 1000;
  out.cap = cap_from_env();
  out.ledger = ledger.state;
  return out;
}

void print_status() {
  BudgetSnapshot s = snapshot(ledger_path(), now_ms());
  Json doc = Json::object();
  doc["points_60s"] = s.points_60s;
  doc["cap"] = s.cap;
  doc["backoff_remaining_s"] = s.backoff_remaining_s;
  doc["ledger"] = state_word(s.ledger);
  print_line(doc);
}

int dispatch_op(const Json& request) {
  // Taken before any wait for the lock, so the stamp carries the time of the request and not that
  // of the write.
  const std::int64_t now = now_ms();
  const Json* op = nullptr;
  if (request.is_object())
    if (auto it = request.find("op"); it != request.end() && it->is_string()) op = &*it;
  const std::string word = op ? op->get<std::string>() : std::string();
  if (op && word == "admit") {
    std::vector<std::string> args;
    // Entries that are not strings are left out. Missing or empty args are weighed as an empty
    // command, 1 point.
    if (auto it = request.find("args"); it != request.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a.get<std::string>());
    auto a = admit(ledger_path(), args, now, cap_from_env());
    if (!a) {
      std::fprintf(stderr, "gh-budget: %s\n", a.error().c_str());
      return 1;
    }
    Json doc = Json::object();
    // A refused command still exits with 0: the verdict is in the JSON, and exit code 1 is kept
    // for an operation that failed.
    doc["verdict"] = a->admitted ? "admitted" : "refused";
    doc["cause"] = a->cause ? Json(*a->cause) : Json(nullptr);
    doc["retry_after_s"] = a->retry_after_s;
    doc["points_60s"] = a->points_60s;
    doc["cap"] = a->cap;
    doc["ledger"] = state_word(a->ledger);
    doc["refusal"] = a->refusal ? Json(*a->refusal) : Json(nullptr);
    print_line(doc);
    return 0;
  }
  if (op && word == "refused") {
    auto r = record_refusal(ledger_path(), now);
    if (!r) {
      std::fprintf(stderr, "gh-budget: %s\n", r.error().c_str());
      return 1;
    }
    print_line(Json::object({{"recorded", true}}));
    return 0;
  }
  if (op && word == "status") {
    print_status();
    return 0;
  }
  // The op is shown as the option it was read as: Some("x"), or None.
  const std::string shown = op ? "Some(" + Json(word).dump() + ")" : std::string("None");
  std::fprintf(stderr,
               "gh-budget: unknown op %s; expected admit, refused, or status (jiv-agents fleet-incident gh-budget)\n",
               shown.c_str());
  return 2;
}

int run_gh_budget(std::span<const std::string> words) {
  if (words.size() == 1 && words[0] == "status") {
    print_status();
    return 0;
  }
  // Any words other than the single `status` lead here, to a request on stdin. Failures of the
  // input give 2, as an unknown op does.
  auto text = safe_read::read_request("stdin read failed");
  if (!text) {
    std::fprintf(stderr, "gh-budget: %s\n", text.error().c_str());
    return 2;
  }
  std::string why;
  auto doc = json_text::parse(*text, &why);
  if (!doc) {
    std::fprintf(stderr, "gh-budget: bad payload: %s\n", why.c_str());
    return 2;
  }
  return dispatch_op(*doc);
}

std::optional<int> run_gh_budget_stdin_door() {
  // Tested before reading, since a read from a terminal would wait for someone to type.
  if (::isatty(0)) return std::nullopt;
  auto text = safe_read::read_request("stdin read failed");
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  // Declining is silent, unlike run_gh_budget, but stdin has been consumed by then. An object with
  // an unknown string `op` is not declined: dispatch_op reports it and returns 2.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto op = doc->find("op");
  if (op == doc->end() || !op->is_string()) return std::nullopt;
  return dispatch_op(*doc);
}

const char* state_word(LedgerState s) {
  switch (s) {
    case LedgerState::ok: return "ok";
    case LedgerState::absent: return "absent";
    case LedgerState::unreadable: return "unreadable";
  }
  return "unreadable";
}

fs::path ledger_path() {
  if (auto dir = agents_config::machine_locks_dir()) return *dir / kLedgerName;
  std::error_code ec;
  return fs::temp_directory_path(ec) / "jiv-locks" / kLedgerName;
}

BudgetLedger read_ledger(const fs::path& path) {
  BudgetLedger out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  // The state moves forward as the steps succeed: absent until stat finds the file, unreadable
  // until its text parses, then ok. Each early return leaves the state reached so far.
  out.state = LedgerState::unreadable;
  auto text = safe_read::read_regular(path, kLedgerCap);
  if (!text) return out;
  auto doc = json_text::parse(*text);
  if (!doc) return out;
  out.state = LedgerState::ok;
  // JSON of another type, such as [1,2], counts as ok and empty.
  if (!doc->is_object()) return out;
  out.backoff_until_ms = int_or_zero(*doc, "backoff_until_ms");
  out.backoff_step = int_or_zero(*doc, "backoff_step");
  out.last_refusal_ms = int_or_zero(*doc, "last_refusal_ms");
  out.last_half_open_ms = int_or_zero(*doc, "last_half_open_ms");
  auto stamps = doc->find("stamps");
  if (stamps == doc->end() || !stamps->is_array()) return out;
  for (const auto& s : *stamps) {
    if (!s.is_array() || s.size() < 2 || !s[0].is_number_integer() || !s[1].is_number_integer()) continue;
    // An unsigned time above the signed maximum would turn negative in the conversion below.
    if (s[0].is_number_unsigned() && s[0].get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      continue;
    if (!s[1].is_number_unsigned()) continue;  // negative
    // The cast keeps the low 32 bits, so 4294967301, which is 2^32 + 5, becomes 5.
    out.stamps.emplace_back(s[0].get<std::int64_t>(), static_cast<std::uint32_t>(s[1].get<std::uint64_t>()));
  }
  return out;
}

Result<void, std::string> write_ledger(const fs::path& path, const BudgetLedger& ledger, std::int64_t now_ms) {
  if (!path.has_parent_path()) return Err("no parent directory for " + path.string());
  Json stamps = Json::array();
  // Expired stamps are left out of the file alone; the caller's ledger keeps them.
  for (const auto& [at, points] : ledger.stamps)
    if (now_ms - at < kWindowMs) stamps.push_back(Json::array({at, points}));
  // Written by hand so that the keys keep their order.
  std::string text = "{\"stamps\":" + stamps.dump() + ",\"backoff_until_ms\":" + std::to_string(ledger.backoff_until_ms) +
                     ",\"backoff_step\":" + std::to_string(ledger.backoff_step) +
                     ",\"last_refusal_ms\":" + std::to_string(ledger.last_refusal_ms) +
                     ",\"last_half_open_ms\":" + std::to_string(ledger.last_half_open_ms) + "}";
  auto w = atomic_file::write_file_atomic(path, text, 0666);
  if (!w) return Err("cannot replace " + path.string() + ": " + w.error().text);
  return {};
}

Result<void, std::string> record_refusal(const fs::path& path, std::int64_t now_ms) {
  // A directory another user may hold records nothing (said once, on stderr).
  if (refuse_untrusted(path)) return {};
  auto lock = take_lock(path);
  if (!lock) return Err(std::move(lock.error()));
  BudgetLedger ledger = read_ledger(path);
  // Several programs can be refused in the same burst. The first starts the backoff, and the
  // others must not double it again.
  if (now_ms < ledger.backoff_until_ms) return {};
  // A last refusal of 0 means there was none. The limit is inclusive: exactly 900,000 ms later is
  // still the same run.
  const bool same_run = ledger.last_refusal_ms > 0 && now_ms - ledger.last_refusal_ms <= kRunWindowMs;
  const std::int64_t step = same_run ? ledger.backoff_step + 1 : 0;
  // Steps 0 to 4 give 60, 120, 240, 480 and 960 s, the last cut to 900 by min. The clamp also
  // keeps a negative or huge step read from the file from becoming an invalid shift.
  const std::int64_t shift = std::clamp<std::int64_t>(step, 0, 4);
  ledger.backoff_until_ms = now_ms + std::min(kFirstBackoffMs << shift, kLongestBackoffMs);
  ledger.last_refusal_ms = now_ms;
  ledger.backoff_step = step;
  return write_ledger(path, ledger, now_ms);
}

}  // namespace jiv::gh_budget
