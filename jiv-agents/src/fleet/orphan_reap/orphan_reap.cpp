/*
 * Turns one `ps` listing into kill decisions. The text is parsed into rows, rows are narrowed to
 * test programs that were adopted or have many defunct children, and those must pass a cache tag
 * check and an age guard before a SIGKILL; mux servers are judged from the same text by their
 * owner lease. A listing is already old when it is acted on, so both kill paths read the live
 * process again just before the signal. The daemon's sweep journals its kills of test binaries,
 * while the verb covers both kinds and prints held rows too. No state is kept between calls.
 */
#include "fleet/orphan_reap/orphan_reap.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "journal/event_store/append.h"
#include "journal/events/events.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/process_owner/process_owner.h"
#include "os/process_proof/pinned.h"
#include "os/process_proof/process_proof.h"

namespace jiv::orphan_reap {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Only reported in the tick as its interval; no code here waits on it.
constexpr uint64_t kIntervalSecs = 300;
// A test binary whose run is gone but which keeps forking leaves defunct children behind.
constexpr uint64_t kZombieFlood = 20;
// A mux server is judged only after this long: a new one may not have written its lease yet.
constexpr uint64_t kServerGraceSecs = 600;

// One usable line of the listing.
struct PsRow {
  uint32_t pid = 0, ppid = 0;
  char state = '?';
  // Seconds, already converted from the `ps` elapsed form.
  uint64_t elapsed = 0;
  // The words joined by single blanks, so longer runs of blanks in the original are lost. The
  // program is later taken as the first word, which cuts a path that itself holds a blank.
  std::string command;
};

// The views point into `s`, so the text behind it must outlive the result. A newline is not a
// separator here; callers that handle several lines split them first.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    const size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    // Trailing blanks bring the loop here with `i == start`; the test keeps an empty word out, so
    // `w[2][0]` in parse_rows can rely on each word having a character.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A line that cannot be read in full is dropped by itself and the rest of the listing still
// counts. The word positions follow the column order asked for in read_ps: pid, ppid, state,
// elapsed, cpu, rss, then the command.
std::vector<PsRow> parse_rows(std::string_view text) {
  std::vector<PsRow> rows;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    // Advanced before the first `continue`, since a skipped line would otherwise be read again
    // forever.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    line = text::trim(line);
    if (line.empty() || line.starts_with("PID ")) continue;
    const auto w = words_of(line);
    // Six fixed columns and at least one command word; "705 1 S" has three words and is dropped.
    if (w.size() < 7) continue;
    auto pid = text::parse_decimal<uint32_t>(w[0]);
    auto ppid = text::parse_decimal<uint32_t>(w[1]);
    if (!pid || !ppid) continue;
    auto age = elapsed_seconds(w[3]);
    if (!age) continue;
    std::vector<std::string> command(w.begin() + 6, w.end());
    // Just the first letter of the state counts, so "Ss" is kept as 'S'. The cpu and rss words are
    // skipped.
    rows.push_back(PsRow{*pid, *ppid, w[2][0], *age, text::join(command, " ")});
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

}  // namespace

// The name holds no "-", so only the last such directory can match.
bool is_test_binary(std::string_view program) {
  for (std::string_view dir : {"/debug/deps/", "/release/deps/"}) {
    auto at = program.rfind(dir);
    if (at == std::string_view::npos) continue;
    // For "/w/target/debug/deps/store_tests-0123456789abcdef" the leaf splits at its last dash
    // into "store_tests" and 16 hex digits. A leaf with a further "/" fails, because neither half
    // admits that character.
    auto leaf = program.substr(at + dir.size());
    auto dash = leaf.rfind('-');
    if (dash != std::string_view::npos && is_ident(leaf.substr(0, dash)) && is_hex16(leaf.substr(dash + 1)))
      return true;
  }
  return false;
}

namespace {

std::string first_word(std::string_view command) {
  const auto w = words_of(command);
  return w.empty() ? std::string() : std::string(w[0]);
}

// Takes the error number as an argument, so the caller hands over errno before another call can
// change it. The two permission errors share one wording; others give the system's text in lower
// case.
std::string kill_failure(int err) {
  if (err == EPERM || err == EACCES) return "kill failed: permission denied";
  std::string text = std::strerror(err);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return "kill failed: " + text;
}

// Killed only while the live process is still the one listed: pinned by a pidfd
// on its start time, of our user, with the listed parent, program word and
// executable. A pid given to another program since the listing means the
// listed binary is gone.
std::string kill_pinned(const OrphanedTestBinary& bin, uint32_t listed_ppid, const Host& host, bool& reaped) {
  // Stays false on each early return and turns true only once the signal was accepted;
  // reap_snapshot selects its rows by this flag.
  reaped = false;
  // Read first and handed to the pin below, so the pin is tied to the process seen here and not to
  // a later holder of the same pid.
  auto start = process_proof::process_start_time(bin.pid);
  if (!start) return "already gone";
  if (process_proof::process_uid(bin.pid) != host.uid.value_or(static_cast<uint32_t>(::getuid())))
    return "held: another user's process";
  auto pinned = process_proof::PinnedProcess::open(bin.pid, *start);
  if (!pinned) return "already gone";
  // Read after the pin, so parent and command are compared while the process is already held by
  // its descriptor.
  auto now = census::ancestor_rows(bin.pid, 1);
  if (now.empty() || now[0].pid != bin.pid) return "already gone";
  const std::string program = first_word(bin.command);
  if (now[0].ppid != listed_ppid || first_word(now[0].command) != program) return "already gone";
  std::error_code ec;
  std::string exe = census::executable_of(bin.pid, ec).string();
  // A binary cargo rebuilt since the run started still runs from its unlinked file.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  // Links are resolved, because the system reports the real executable while the listing may name
  // a link to it. The weak form also accepts a path whose file no longer exists, which a rebuilt
  // binary needs.
  const fs::path listed = fs::weakly_canonical(program, ec);
  // The empty case is tested by itself: a failed path resolution also gives an empty path, and two
  // empty paths would compare equal.
  if (exe.empty() || fs::path(exe) != listed) return "already gone";
  if (!pinned->signal(SIGKILL)) {
    // The process can still end between the checks and the signal, which counts as gone and not as
    // a failed kill.
    if (errno == ESRCH) return "already gone";
    return kill_failure(errno);
  }
  reaped = true;
  return "SIGKILL sent";
}

// The parent pid `ps` shows now, as the last look before a server is killed.
std::optional<uint32_t> ps_parent(uint32_t pid, const Host& host) {
  auto out = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command(host.ps, {"-p", std::to_string(pid), "-o", "ppid="}), host.ps_timeout_secs);
  // A failed, cut off or unsuccessful run gives no parent. That compares unequal to the adopter in
  // reap_owner_server_rows, so the server is held.
  if (!out || !out->success()) return std::nullopt;
  return text::parse_decimal<uint32_t>(text::trim(out->out));
}

// Only Gone can lead to a kill; Unreadable holds the server and Lives leaves it out of the result.
enum class Owner { Lives, Gone, Unreadable };

// A pid alone does not identify the owner, so its start time must match the lease; another start
// time means the pid was given out again. With no readable start time, signal 0 asks whether the
// pid exists at all: success or EPERM means some process is there, so the answer stays open, and
// any other error counts as gone.
Owner owner_state(const process_owner::OwnerLease& lease) {
  if (auto birth = process_proof::process_start_time(lease.owner_pid)) return *birth == lease.owner_birth ? Owner::Lives : Owner::Gone;
  if (::kill(static_cast<pid_t>(lease.owner_pid), 0) == 0 || errno == EPERM) return Owner::Unreadable;
  return Owner::Gone;
}

Json tick_data(uint64_t acted, const std::optional<std::string>& skip_reason, const std::string& detail) {
  return tick_ledger::tick_data("orphan_reap", "daemon", acted, skip_reason, detail, kIntervalSecs);
}

// Hours are not folded into days: 90061 seconds print as 25:01:01.
std::string hms(uint64_t secs) { return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs % 3600 / 60, secs % 60); }

}  // namespace

// Keys come out in the order they are set here, and the tests compare that order.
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

// An unset, refused or unparsable switch falls through to the configuration, so "soon" or "-5"
// does not lift the guard, while " 120 " is trimmed and used.
uint64_t min_elapsed_secs(const fs::path& dir) {
  // The test switch lowers (or with 0 lifts) the age guard, so an agent's process
  // cannot use it.
  if (auto v = env::operator_switch("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS"))
    if (auto n = text::parse_decimal<uint64_t>(text::trim(*v, text::Blanks::Unicode))) return *n;
  return agents_config::orphan_min_elapsed_secs(dir);
}

// The column list is a contract with parse_rows, which reads by position. The command has to stay
// last, being the one column that can hold several words.
Result<std::string, PsError> read_ps(const Host& host) {
  auto out = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command(host.ps, {"-Ao", "pid,ppid,state,etime,%cpu,rss,command"}), host.ps_timeout_secs);
  if (!out) return tl::make_unexpected(PsError{"ps process table read failed: " + out.error().message()});
  // A listing cut off at its bound is not the machine's process table.
  if (out->timed_out) return tl::make_unexpected(PsError{"ps process table read timed out"});
  return text::utf8_lossy(out->out);
}

// The elapsed field as `ps` writes it: [days-]minutes:seconds or
// [days-]hours:minutes:seconds. Unlike the census's stricter reading, pieces are
// not range-checked and a day count may stand before minutes: a field is read
// whole or not at all, never guessed.
std::optional<uint64_t> elapsed_seconds(std::string_view field) {
  uint64_t days = 0;
  // With "-05:00" the day count before the dash is empty, which does not parse, so the whole field
  // is refused.
  if (auto dash = field.find('-'); dash != std::string_view::npos) {
    auto d = text::parse_decimal<uint64_t>(field.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    field.remove_prefix(dash + 1);
  }
  std::vector<uint64_t> parts;
  for (size_t at = 0;;) {
    const size_t colon = field.find(':', at);
    // The last piece runs to the end of the field. In "05:" that piece is empty and fails, so a
    // trailing colon refuses the field.
    auto v = text::parse_decimal<uint64_t>(field.substr(at, colon == std::string_view::npos ? colon : colon - at));
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  uint64_t secs = 0;
  if (parts.size() == 2)
    secs = parts[0] * 60 + parts[1];
  else if (parts.size() == 3)
    secs = parts[0] * 3600 + parts[1] * 60 + parts[2];
  else
    return std::nullopt;
  // "2-03:04:05" gives 2 * 86400 + 3 * 3600 + 4 * 60 + 5 = 183845. A single piece such as "59", or
  // four pieces, was refused above.
  return days * 86400 + secs;
}

std::vector<OrphanedTestBinary> detect(std::string_view ps_text, const Host& host) {
  const auto rows = parse_rows(ps_text);
  // Defunct children are counted by parent in a full pass of their own, since a child may be
  // listed before or after its parent.
  std::map<uint32_t, uint64_t> zombies;
  // A defunct child shows state Z (and "<defunct>" as its command where ps names no program).
  for (const auto& r : rows)
    if (r.state == 'Z' || r.command == "<defunct>") ++zombies[r.ppid];
  std::vector<OrphanedTestBinary> out;
  for (const auto& r : rows) {
    if (!is_test_binary(first_word(r.command))) continue;
    const uint64_t z = zombies.count(r.pid) ? zombies[r.pid] : 0;
    // An adopted binary qualifies with no zombies at all. One with another parent needs the flood:
    // 19 defunct children leave it out, 20 bring it in.
    if (r.ppid != host.adopter && z < kZombieFlood) continue;
    // Filled by position: zombies and elapsed have the same type, so swapping those fields in the
    // struct would still compile and mix up the values.
    out.push_back({r.command, z, r.elapsed, r.pid});
  }
  // The busiest zombie makers first: they load the process table the most.
  std::stable_sort(out.begin(), out.end(), [](const OrphanedTestBinary& a, const OrphanedTestBinary& b) {
    return a.zombies != b.zombies ? a.zombies > b.zombies : a.pid < b.pid;
  });
  return out;
}

bool confirmed(const OrphanedTestBinary& binary) {
  fs::path dir = first_word(binary.command);
  // From "/w/target/debug/deps/x-0123456789abcdef" the three steps pass "deps" and "debug" and end
  // at "/w/target". A path that runs out of parents earlier is not confirmed.
  for (int up = 0; up < 3; ++up) {
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
  std::error_code ec;
  // A lookup error counts as no tag, and a directory of that name does not do.
  return fs::is_regular_file(dir / "CACHEDIR.TAG", ec);
}

// An unconfirmed binary gets no row at all, while a confirmed one gets a row whatever is decided.
// The age guard is tested before `apply`, so a dry run shows the same holds as a real one.
std::vector<ReapRow> reap_rows(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host) {
  std::map<uint32_t, uint32_t> parents;
  // OrphanedTestBinary carries no parent, yet kill_pinned must compare the listed one with the
  // live one. Should a pid appear twice, the first line wins.
  for (const auto& r : parse_rows(ps_text)) parents.emplace(r.pid, r.ppid);
  std::vector<ReapRow> out;
  for (const auto& bin : detect(ps_text, host)) {
    if (!confirmed(bin)) continue;
    ReapRow row{bin.pid, bin.elapsed_seconds, bin.zombies, bin.command, std::nullopt, false, ""};
    // Strictly less: with a guard of 900, 899 seconds is held and 900 passes.
    if (bin.elapsed_seconds < min_age)
      row.reason = fmt::format("held: elapsed {}s is under the {}s guard (may be a live run)", bin.elapsed_seconds,
                               min_age);
    else if (!apply)
      row.reason = "dry-run: pass --apply to kill";
    else
      row.reason = kill_pinned(bin, parents[bin.pid], host, row.reaped);
    out.push_back(std::move(row));
  }
  return out;
}

// Adopted servers are dropped without a row when they are too new, have no sidecar or have a live
// owner. What remains is either held with a reason, shown as a dry run, or killed.
std::vector<ReapRow> reap_owner_server_rows(std::string_view ps_text, bool apply, const Host& host) {
  std::vector<ReapRow> out;
  for (const auto& r : parse_rows(ps_text)) {
    if (r.ppid != host.adopter) continue;
    auto socket = process_owner::mux_server_socket(r.command);
    // A server at exactly 600 seconds is still skipped; judging starts at 601.
    if (!socket || r.elapsed <= kServerGraceSecs) continue;
    // Taken before the lease is read and compared again right before the signal, so a pid that
    // changed hands during the judgement is noticed.
    const auto server_birth = process_proof::process_start_time(r.pid);
    const auto answer = process_owner::owner_lease_for_server(r.pid, *socket);
    if (std::holds_alternative<process_owner::NoSidecar>(answer)) continue;
    ReapRow row{r.pid, r.elapsed, 0, r.command, std::nullopt, false, ""};
    const auto* lease = std::get_if<process_owner::OwnerLease>(&answer);
    // A sidecar exists but gives no usable lease. That proves nothing about the owner, so the
    // server is held, and the row has no owner session.
    if (lease == nullptr) {
      row.reason = "held: owner lease unreadable, incomplete, or identity-mismatched";
      out.push_back(std::move(row));
      continue;
    }
    row.owner_session = lease->owner_session;
    const Owner owner = owner_state(*lease);
    if (owner == Owner::Lives) continue;
    if (owner == Owner::Unreadable) {
      row.reason = "held: owner identity unreadable";
    } else if (!server_birth) {
      // Without a first start time the later comparison could not tell this server from a new
      // holder of its pid.
      row.reason = "held: server identity unreadable";
    } else if (!apply) {
      row.reason = "dry-run: owner dead; pass --apply to kill";
    } else if (process_proof::process_start_time(r.pid) != server_birth || ps_parent(r.pid, host) != host.adopter) {
      // The server must still be the one judged, and still orphaned, at the signal.
      row.reason = "held: server changed during reap check";
    } else if (::kill(static_cast<pid_t>(r.pid), SIGKILL) == 0) {
      row.reason = "SIGKILL sent";
      row.reaped = true;
    } else {
      row.reason = "kill failed";
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Held, dry-run and failed rows are dropped. With `apply` false the result is empty, because
// nothing sets `reaped` then.
std::vector<ReapRow> reap_snapshot(std::string_view ps_text, bool apply, uint64_t min_age, const Host& host) {
  std::vector<ReapRow> out;
  for (auto& r : reap_rows(ps_text, apply, min_age, host))
    if (r.reaped) out.push_back(std::move(r));
  return out;
}

// A failed listing and a listing with nothing to kill both come back empty, so a caller that must
// tell them apart has to call read_ps itself, as sweep does.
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
  auto text = read_ps(host);
  // Filled on both branches, so a sweep that could not read the process table still leaves a tick,
  // with a skip reason in place of a count.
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
  emitter.emit_unchecked("control_plane_tick", tick);
}

int run_orphan_reap(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Host& host) {
  // Searched over all the arguments, unlike the JSON flag below.
  const bool apply = std::find(args.begin(), args.end(), "--apply") != args.end();
  bool json = false;
  // Words after "--" or "--argv" belong to another command line: only --apply is read there.
  for (const auto& a : args) {
    if (a == "--" || a == "--argv") break;
    if (a == "--json" || a == "-J") json = true;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const uint64_t min_age = min_elapsed_secs(ec ? fs::path(".") : cwd);
  // Both kinds are judged from this one listing. Exit code 4 is kept for a listing that could not
  // be read; held rows and failed kills still end in 0.
  auto listing = read_ps(host);
  if (!listing) {
    err << "jiv-agents orphan-reap: ps unavailable\n";
    return 4;
  }
  const auto binaries = reap_rows(*listing, apply, min_age, host);
  const auto servers = reap_owner_server_rows(*listing, apply, host);
  if (json) {
    Json doc = Json::object();
    doc["orphan_test_binaries"] = Json::array();
    for (const auto& r : binaries) doc["orphan_test_binaries"].push_back(r.to_json());
    doc["orphan_mux_servers"] = Json::array();
    for (const auto& r : servers) doc["orphan_mux_servers"].push_back(r.to_json());
    doc["exit_code"] = 0;
    // With the replace handler, bytes that are not valid UTF-8 are substituted, where the default
    // handler would throw after the kills were already done.
    out << doc.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  } else if (binaries.empty() && servers.empty()) {
    out << "no confirmed orphan processes\n";
  } else {
    for (const auto* rows : {&binaries, &servers})
      for (const auto& r : *rows) {
        // A server whose lease was unreadable has no owner session, so its command is checked as
        // well; without that it would be printed as a test binary.
        if (r.owner_session || process_owner::mux_server_socket(r.command))
          out << "owner-tagged mux server: pid " << r.pid << ", owner session " << r.owner_session.value_or("unknown")
              << ", elapsed " << hms(r.elapsed_seconds) << ": " << r.command << '\n';
        else
          out << "orphaned test binary: pid " << r.pid << ", elapsed " << hms(r.elapsed_seconds) << ", zombies "
              << r.zombies << ": " << r.command << '\n';
        out << "  " << r.reason << '\n';
      }
  }
  out.flush();
  return 0;
}

int run_orphan_reap(const std::vector<std::string>& args) {
  return run_orphan_reap(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::orphan_reap
