/*
 * Ends leftover agent processes found in a `ps` listing and journals one event per sweep.
 * orphan_sweep parses the listing into rows, filters them by parent, age, registry pids and
 * command line, and passes what remains to reap_one. That step checks the live process again
 * before it signals, because a listing is already old when it is read and a pid may have been
 * reused. Failed checks lead to leaving the process alone, and without the registry's pids the
 * sweep only counts and journals.
 */
#include "daemon/reap/orphan_sweep.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/process_proof/pinned.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::gc {

namespace {

// Every harness launch stamps these on its child (claims::stamp_command_env), and
// whatever the agent starts inherits them. Processes of other programs, and
// services started by the init system, do not carry them.
constexpr const char* kLaunchStamp[] = {"JIV_AGENT_HARNESS", "JIV_HARNESS_NAME"};

// Rebuilds a command line with single spaces. Listing rows and the second look both go through it,
// so differences in spacing cannot make equal commands look changed. A `from` past the end gives
// an empty string.
std::string joined(const std::vector<std::string_view>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

std::string_view last_path_part(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool has_word(const std::vector<std::string_view>& w, std::string_view x) {
  return std::find(w.begin(), w.end(), x) != w.end();
}

// Whole words are compared, so "--bg-pty-host=1" does not count.
bool is_spare_host(const std::vector<std::string_view>& w) {
  return has_word(w, "--bg-spare") || has_word(w, "--bg-pty-host");
}

std::optional<uint32_t> pid_word(std::string_view w) { return text::parse_decimal<uint32_t>(w); }

// A final newline adds no empty last line, and a trailing '\r' is removed. Blank lines in between
// are kept here and rejected later by parse_proc_line.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// Standard output of a bounded `ps` run that exited 0, decoded as UTF-8 with invalid sequences replaced.
std::optional<std::string> run_ps(const SweepHost& host, std::vector<std::string> args) {
  auto out = bounded_cmd::output_with_timeout(bounded_cmd::Command(host.ps, std::move(args)), host.ps_timeout_secs);
  if (!out || !out->success()) return std::nullopt;
  return text::utf8_lossy(out->out);
}

std::vector<ProcRow> listing(const SweepHost& host) {
  std::vector<ProcRow> rows;
  // The "=" after each column name suppresses the header, and `args` comes last because it may
  // contain spaces. A failed run gives no rows, so the sweep goes on with nothing to end.
  auto out = run_ps(host, {"-axo", "pid=,ppid=,etime=,args="});
  if (!out) return rows;
  for (const auto& line : lines_of(*out))
    if (auto row = parse_proc_line(line)) rows.push_back(std::move(*row));
  return rows;
}

// The second look: the pid must still have the listed parent and command line.
bool still_the_same(const SweepHost& host, const ProcRow& row) {
  auto out = run_ps(host, {"-p", std::to_string(row.pid), "-o", "ppid=,args="});
  if (!out) return false;
  std::string first = out->substr(0, out->find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  auto w = text::unicode_words(first);
  // An unreadable parent pid is an empty optional, which never equals row.ppid and so counts as
  // changed.
  if (w.empty() || pid_word(w[0]) != row.ppid) return false;
  return joined(w, 1) == row.args;
}

// Signals one candidate and returns true once SIGTERM was delivered; SIGKILL follows only if the
// process outlasts term_grace. The start time is read first and handed to the pin, which ties the
// signals to the process that was checked rather than to a bare pid. The second look comes last,
// right before the first signal. Candidates are handled one after another, so stubborn ones add up
// their grace times.
bool reap_one(const SweepHost& host, const ProcRow& row, uint32_t uid) {
  auto start = process_proof::process_start_time(row.pid);
  if (!start) return false;
  if (!launched_by_us(row.pid, uid)) return false;
  auto pinned = process_proof::PinnedProcess::open(row.pid, *start);
  if (!pinned) return false;
  if (!still_the_same(host, row)) return false;
  if (!pinned->signal(SIGTERM)) return false;
  if (!pinned->exited_within(host.term_grace)) (void)pinned->signal(SIGKILL);
  return true;
}

}  // namespace

std::optional<ProcRow> parse_proc_line(std::string_view line) {
  auto w = text::unicode_words(line);
  // Four words are the least that leave a command, which keeps ProcRow::args from being empty.
  if (w.size() < 4) return std::nullopt;
  auto pid = pid_word(w[0]);
  auto ppid = pid_word(w[1]);
  auto age = parse_etime(w[2]);
  if (!pid || !ppid || !age) return std::nullopt;
  // The initializers follow the field order of ProcRow, not of the line: "123 1 01:30:01 x"
  // becomes {"x", 5401, 123, 1}.
  return ProcRow{joined(w, 3), *age, *pid, *ppid};
}

bool names_stdio_mcp_server(std::string_view command_line) {
  auto w = text::unicode_words(command_line);
  // Writing the bound as i + 1 < size avoids unsigned wraparound on an empty command line. The two
  // words must be adjacent and in this order.
  for (size_t i = 0; i + 1 < w.size(); ++i)
    if (w[i] == "serve" && w[i + 1] == "--mcp") return true;
  if (!has_word(w, "--liftoff-only")) return false;
  // Only the last path part of a word is searched: "/usr/lib/codegraph-server" matches,
  // "/opt/codegraph/bin/server" does not.
  return std::any_of(w.begin(), w.end(),
                     [](std::string_view x) { return last_path_part(x).find("codegraph") != std::string_view::npos; });
}

bool is_reapable_orphan(const ProcRow& row, uint64_t threshold_secs, const std::vector<uint32_t>& live_pids,
                        uint32_t adopter) {
  if (row.ppid != adopter) return false;
  // An age equal to the threshold already counts as old enough.
  if (row.elapsed_secs < threshold_secs) return false;
  if (std::find(live_pids.begin(), live_pids.end(), row.pid) != live_pids.end()) return false;
  if (row.pid == static_cast<uint32_t>(::getpid())) return false;
  auto w = text::unicode_words(row.args);
  // Any word may name the front end, since it can run through an interpreter, as in "python
  // /x/jiv-py agents x". The last path part must match exactly, so "jiv-py-helper" does not.
  if (std::any_of(w.begin(), w.end(), [](std::string_view x) { return last_path_part(x) == "jiv-py"; })) return true;
  if (names_stdio_mcp_server(row.args)) return true;
  return is_spare_host(w);
}

// An empty optional means that ownership is unknown and stops the reap, whereas an empty list
// means that no pid is owned and lets it proceed.
std::optional<std::vector<uint32_t>> registry_live_pids(const paths::AgentsHome& home) {
  const auto registry = home.registry_json();
  auto doc = registry_store::read(registry);
  if (!doc) return std::nullopt;
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return std::nullopt;
  return live_pids_of(decoded->registry.agents);
}

// The row's status is not consulted, so pids of rows marked as exited are protected too.
std::vector<uint32_t> live_pids_of(const std::vector<state::RegistryEntry>& rows) {
  std::vector<uint32_t> pids;
  for (const auto& row : rows) {
    if (row.pid) pids.push_back(*row.pid);
    if (row.keeper_child_pid) pids.push_back(*row.keeper_child_pid);
  }
  return pids;
}

bool launched_by_us(uint32_t pid, uint32_t uid) {
  if (process_proof::process_uid(pid) != uid) return false;
  // One stamp with a non-empty value is enough; a variable that is set but empty does not count.
  return std::any_of(std::begin(kLaunchStamp), std::end(kLaunchStamp), [&](const char* var) {
    auto v = census::environ_var(pid, var);
    return v && !v->empty();
  });
}

uint64_t orphan_sweep(const events::EventEmitter& emitter, std::chrono::seconds older_than,
                      const std::optional<std::vector<uint32_t>>& live_pids, const SweepHost& host) {
  const uint32_t uid = host.uid.value_or(static_cast<uint32_t>(::getuid()));
  // Negative ages are clamped before the cast, which would otherwise turn them into a huge
  // threshold.
  const auto threshold = static_cast<uint64_t>(std::max<int64_t>(0, older_than.count()));
  const auto rows = listing(host);
  // The pointers refer into `rows`, which is const and outlives them.
  std::vector<const ProcRow*> candidates;
  if (live_pids)
    for (const auto& r : rows)
      if (is_reapable_orphan(r, threshold, *live_pids, host.adopter)) candidates.push_back(&r);
  uint64_t reaped = 0;
  for (const ProcRow* c : candidates)
    if (reap_one(host, *c, uid)) ++reaped;
  // Servers under a live spare are counted for the record and never touched.
  std::set<uint32_t> spares;
  // The spare pids are gathered in a pass of their own because a child may be listed before its
  // parent. Both passes use the listing taken before any signal was sent.
  for (const auto& r : rows)
    if (is_spare_host(text::unicode_words(r.args))) spares.insert(r.pid);
  uint64_t mcp_under_spares = 0;
  for (const auto& r : rows)
    if (spares.count(r.ppid) && names_stdio_mcp_server(r.args)) ++mcp_under_spares;
  events::Json data = events::Json::object();
  data["scanned"] = rows.size();
  data["candidates"] = candidates.size();
  data["reaped"] = reaped;
  data["older_than_secs"] = threshold;
  data["skipped"] = !live_pids.has_value();
  data["mcp_children_of_spares"] = mcp_under_spares;
  (void)emitter.emit("orphan_reap_sweep", data);
  return reaped;
}

}  // namespace jiv::gc
