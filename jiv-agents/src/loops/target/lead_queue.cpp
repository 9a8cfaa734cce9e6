/*
 * Respawns the lead of a teamed scope, at most as often as the scope's manifest allows. Building a
 * queue reads the manifest, looks for a live rival in the registry and then has the `jiv` binary
 * name the session, in that order, so a refused walk starts no child. Asking the queue for work
 * checks the gate first, then counts undelivered rows through a second `jiv` verb, and bills the
 * manifest last, so a scope with nothing to deliver is not charged. The bill is the one write to
 * the manifest; it recounts from the file under a lock, because several walks may share one scope.
 */
#include "loops/target/lead_queue.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "board/scope/scope.h"
#include "home/paths/paths.h"
#include "lead/termination/lead_termination.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/read_bounds.h"
#include "loops/lead/territory.h"
#include "loops/runtime/dispatch.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/entropy/entropy.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/row_verdict.h"
#include "registry/state/read_only.h"

namespace jiv::loop_lead {

namespace fs = std::filesystem;

namespace {

// 16 << 20 is 16777216 bytes, or 16 MiB. Both reads of the manifest take this cap, the one that
// builds the queue and the one that bills it, so a manifest that loads can also be billed as far
// as its size goes.
constexpr std::size_t kManifestCap = std::size_t{16} << 20;
// The naming verb answers at once; a stuck one must not hold the walk forever.
constexpr std::uint64_t kMintTimeoutSecs = 30;

// A wait status packs exit code and signal into one number, so it has to be decoded before it is
// shown: on Linux a raw 256 reads "exit status: 1" and a raw 9 reads "signal: 9". The last line
// takes what is neither.
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Makes child output fit for an error message: bad UTF-8 is replaced first, then blanks are
// trimmed and the text is cut at 200 code points, not bytes, so the cut cannot split a character.
// The repaired text needs its own variable because `trim` hands back a view into it.
std::string head_of(std::string_view bytes) {
  const std::string text = text::utf8_lossy(bytes);
  return std::string(text::first_code_points(text::trim(text), 200));
}

// Decides whether a registry row stands for a lead that still holds the scope. Ended statuses do
// not block. An orphaned row is let through only when its verdict is dead, so an orphan whose
// process still runs blocks like a live lead. A row without a role scope leads nothing. With the
// project map at hand, `team_rivals` weighs levels and projects too; without it the answer falls
// back to plain overlap of the two scopes.
bool blocks_the_walk(const state::RegistryEntry& row, std::string_view scope, std::optional<std::uint32_t> level,
                     const std::map<std::string, std::string>& projects, bool map_read) {
  using S = state::AgentStatus;
  if (row.status == S::Failed || row.status == S::Exited || row.status == S::PermanentDead) return false;
  if (row.status == S::Orphaned && row_verdict::jiv_verdict(row).kind == row_verdict::Kind::Dead) return false;
  if (!row.role_scope) return false;
  if (map_read) return team_rivals(*row.role_scope, row.role_level, scope, level, projects);
  return scopes_overlap(*row.role_scope, scope, {});
}

}  // namespace

// A failure already carries its finished text; a time-out is put into words here. The harness
// margin is read when the text is made, not when the drain was killed, so the same error may print
// another margin later.
std::string ScopeDrainError::display() const {
  if (kind == Kind::Failed) return message;
  return fmt::format(
      "org drain for {} timed out after {}ms and was killed (drain floor 5000ms; {}ms of harness margin left); wait "
      "for a quieter fire or rerun the drain",
      scope, elapsed.count(), loopcheck::read_bounds::stopgate_harness_margin_remaining_ms());
}

// Gets the count by running `jiv agents org drain <scope>` in `cwd`. Four things must hold in
// turn: the run ends within its bound, it exits 0, its output parses as JSON, and that JSON has an
// integer `undelivered`. The first one that does not hold picks the error text. The sign is not
// checked, so a reply of -1 comes back as -1.
Result<std::int64_t, ScopeDrainError> scope_undelivered_count(const std::string& jiv_bin, const fs::path& cwd,
                                                              std::string_view scope) {
  namespace br = loopcheck::bounded_run;
  const std::string s(scope);
  auto failed = [&](std::string m) { return Err(ScopeDrainError{ScopeDrainError::Kind::Failed, std::move(m), s, {}}); };
  auto read = br::bounded_read(jiv_bin, {"agents", "org", "drain", s}, cwd, "org drain",
                               loopcheck::read_bounds::stopgate_drain_timeout());
  if (!read) {
    const auto& e = read.error();
    // The time-out text needs a duration, so a time-out that carries none is reported as a plain
    // failure instead.
    if (e.kind == br::GhReadError::Kind::timeout && e.elapsed)
      return Err(ScopeDrainError{
          ScopeDrainError::Kind::TimedOut, {}, s, std::chrono::duration_cast<std::chrono::milliseconds>(*e.elapsed)});
    return failed("org drain for " + s + " failed: " + e.render());
  }
  // Tested before the output is parsed, so a count printed by a drain that then failed is not
  // believed. The message quotes stderr here, while the no-JSON message further down quotes
  // stdout.
  if (!WIFEXITED(read->status) || WEXITSTATUS(read->status) != 0)
    return failed("org drain for " + s + " failed (" + status_text(read->status) + "): " + head_of(read->err));
  const std::string out = text::utf8_lossy(read->out);
  auto doc = json_text::parse(text::trim(out));
  if (!doc)
    return failed("org drain for " + s + " returned no JSON (" + status_text(read->status) + "): " + head_of(out));
  // A fraction such as 1.5, or 9223372036854775808, which is one past the largest int64, is no
  // integer member and ends in the error below.
  if (auto n = json_text::i64_member(*doc, "undelivered")) return *n;
  return failed("org drain payload for " + s + " carries no undelivered count");
}

Result<std::int64_t, ScopeDrainError> scope_undelivered_with_reserve_watch(
    const std::string& jiv_bin, const fs::path& cwd, std::string_view scope, std::string_view session_id,
    const std::pair<fs::path, fs::path>& journals, const DrainClock& now) {
  // The bound and the time left are read before the drain starts, since the drain itself spends
  // that time and a later reading would understate what the fire had. The clock is read exactly
  // twice, right before and right after the drain.
  const auto bound = loopcheck::read_bounds::stopgate_drain_timeout();
  const std::uint64_t remaining = loopcheck::read_bounds::stopgate_fire_remaining_ms();
  const auto started = now();
  auto count = scope_undelivered_count(jiv_bin, cwd, scope);
  // The check below casts to whole seconds and so drops the fraction: 7900 ms becomes 7 and writes
  // no row, 8000 ms becomes 8 and does.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started);
  // A drain that ate eight whole seconds leaves the rest of the fire little to
  // decide with; the row lets the operator see which scope is slow to drain.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 7)
    loopcheck::fire_history::emit_to_both(
        journals.first, journals.second, "lead_drain_reserve",
        lead_termination::drain_reserve_body(session_id, scope, static_cast<std::uint64_t>(bound.count()),
                                             static_cast<std::uint64_t>(elapsed.count()), remaining));
  return count;
}

// The 48-bit mask keeps the clock part at 12 digits, which makes it wrap after 2^48 ns, roughly 78
// hours; the random part has to tell apart names minted at the same point of two such rounds. A
// clock set before 1970 counts as 0.
std::string mint_walk_discriminator() {
  static std::atomic<std::uint32_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t ns =
      since.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // Should the entropy source fail, the process id mixed with a counter stands in. The counter is
  // shared by the whole process and atomic, so two calls in one process still get different
  // values, even from different threads.
  std::uint32_t random = 0;
  if (entropy::fill(&random, sizeof random) != 0)
    random = static_cast<std::uint32_t>(::getpid()) ^ counter.fetch_add(1);
  return fmt::format("w{:012x}{:08x}", ns & 0xffffffffffffULL, random);
}

Result<std::string, LoopError> mint_walk_key(const std::string& jiv_bin, const fs::path& project_dir,
                                             std::string_view scope) {
  // Made once, outside the retried lambda, so each retry after a "text file busy" error asks for
  // the same name and not for a new one.
  const std::string discriminator = mint_walk_discriminator();
  auto ran = loop_dispatch::retry_etxtbsy([&] {
    bounded_cmd::Command cmd(jiv_bin, {"agents", "name", "--source", "kl", "--verb", "th", std::string(scope),
                                       "--discriminator", discriminator});
    cmd.cwd = project_dir;
    cmd.env["JIV_AGENTS_RUNTIME"] = "python";
    return bounded_cmd::output_with_timeout_result(std::move(cmd), kMintTimeoutSecs);
  });
  if (!ran) return Err(LoopError::queue("walk-name mint failed to spawn jiv: " + ran.error().message()));
  if (!ran->success())
    return Err(LoopError::queue("walk-name mint refused (" + status_text(ran->status) + "): " + head_of(ran->err)));
  // Output of nothing but blanks trims to the empty string and is refused below, since the name
  // becomes the session id of the walk's units.
  const std::string name(text::trim(text::utf8_lossy(ran->out)));
  if (name.empty()) return Err(LoopError::queue("walk-name mint produced no name"));
  return name;
}

// Splits at the first colon and compares the trimmed key exactly, then peels quotes and a plus off
// the value: `  respawn_count :"+7" ` gives 7. A minus, trailing letters or a number past 64 bits
// give none, which `bill_respawn` treats as a line without a counter.
std::optional<std::uint64_t> frontmatter_field(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || text::trim(line.substr(0, colon)) != "respawn_count") return std::nullopt;
  std::string_view v = text::trim(line.substr(colon + 1));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  // One plus is accepted and taken off; a second one, as in `++7`, is refused before the parser
  // sees it.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  return text::parse_decimal<std::uint64_t>(v);
}

// Reads, counts up and replaces the manifest while holding its lock, which is kept until the
// function returns. The new count comes from the file and not from the caller, so two queues that
// both loaded 1 write 2 and then 3. Every failure returns before the replacing write or from it.
Result<std::uint64_t, LoopError> bill_respawn(const fs::path& manifest, std::chrono::milliseconds lock_wait) {
  const fs::path lock_path = lead_state::manifest_lock_path(manifest);
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec) return Err(LoopError::queue("cannot create " + lock_path.parent_path().string() + ": " + ec.message()));
  // A biller stuck behind a writer that never lets go fails the walk instead of
  // hanging it: the walk is rerun, a hung one only killed.
  auto lock = file_lock::lock_exclusive(lock_path, lock_wait);
  if (!lock) return Err(LoopError::queue("cannot lock " + lock_path.string() + ": " + lock.error().message()));
  // Must follow the lock: text read earlier could miss another walk's bill, and writing it back
  // would undo that bill.
  auto text_in = safe_read::read_regular(manifest, kManifestCap);
  if (!text_in) return Err(LoopError::queue("cannot read " + manifest.string() + ": " + text_in.error().reason));
  // Line ends are normalized on the way: one trailing carriage return is dropped here and a
  // newline is written after each line below. `jiv_id: t\r\n---` therefore comes back with plain
  // newlines and a final one.
  std::vector<std::string> lines;
  for (std::string_view rest = *text_in; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The first line with a readable counter wins. If there is none, `counter` stays empty and the
  // count is 1. A line such as `respawn_count: many` is not a counter: it stays where it is and a
  // new line is added.
  std::optional<size_t> counter;
  std::uint64_t count = 1;
  for (size_t i = 0; i < lines.size() && !counter; ++i)
    if (auto n = frontmatter_field(lines[i])) {
      // Adding one here would wrap to 0, which would open the gate again for a scope long past its
      // ceiling.
      if (*n == UINT64_MAX)
        return Err(LoopError::queue("cannot bill a respawn on " + manifest.string() + ": the count is at its limit"));
      counter = i, count = *n + 1;
    }
  std::string out;
  bool placed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (counter && i == *counter) {
      out += "respawn_count: " + std::to_string(count) + "\n";
      continue;
    }
    out += lines[i] + "\n";
    // With no counter to replace, the new line goes right after the first `jiv_id:` line, whether
    // indented or not. `placed` keeps a later line of that form from getting a second counter.
    if (!counter && !placed && text::trim(lines[i], text::Blanks::Ascii).substr(0, 7) == "jiv_id:") {
      out += "respawn_count: " + std::to_string(count) + "\n";
      placed = true;
    }
  }
  if (!counter && !placed)
    return Err(
        LoopError::queue("cannot bill a respawn on " + manifest.string() + ": no jiv_id line to anchor the counter"));
  // The write replaces the file, so the old permission bits are read first and handed on; 0644
  // applies when they cannot be read.
  struct stat st {};
  const mode_t mode = ::stat(manifest.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (auto w = atomic_file::write_file_atomic(manifest, out, mode); !w)
    return Err(LoopError::queue("cannot replace " + manifest.string() + ": " + w.error().message()));
  return count;
}

Result<LeadQueue, LoopError> LeadQueue::from_manifest_full(const fs::path& project_dir, std::string_view scope,
                                                           const std::string& jiv_bin, bool wake,
                                                           const std::optional<std::string>& wake_holder,
                                                           bool wake_successor) {
  return from_manifest_with_registry(project_dir, scope, jiv_bin, wake, wake_holder, wake_successor,
                                     paths::AgentsHome::from_env().registry_json());
}

// Builds a queue or explains why the scope may not be walked. The steps run from cheap to costly,
// and the checks on scope, manifest and rivals come before the naming child is run.
Result<LeadQueue, LoopError> LeadQueue::from_manifest_with_registry(const fs::path& project_dir,
                                                                    std::string_view scope_in,
                                                                    const std::string& jiv_bin, bool wake,
                                                                    const std::optional<std::string>& wake_holder,
                                                                    bool wake_successor, const fs::path& registry) {
  const std::string_view trimmed = text::trim(scope_in);
  auto path = lead_state::manifest_path(paths::space_dir(project_dir), trimmed);
  if (!path) return Err(LoopError::queue("unsafe lead scope for the walk: " + text::debug_quoted(trimmed)));
  const fs::path& manifest = *path;
  auto text_in = safe_read::read_regular(manifest, kManifestCap);
  if (!text_in || !text::valid_utf8(*text_in))
    return Err(LoopError::queue("no lead manifest at " + manifest.string() +
                                " - grant the scope first (`jiv agents spawn --team <scope>` or `jiv agents team` "
                                "arms it); the walk respawns a lead, it cannot mint one"));
  auto m = lead_termination::parse_lead_manifest(*text_in);
  if (!m)
    return Err(LoopError::queue("lead manifest at " + manifest.string() +
                                " has no jiv_id - it is not parseable as a team manifest"));
  // The manifest's own scope beats the one asked for. A walk for `api` whose manifest says `web,
  // api` checks rivals, names the session and drains for `web, api`.
  const std::string scope = m->scope.empty() ? std::string(trimmed) : m->scope;
  auto projects = org_board::scope::project_map(project_dir);
  const bool map_read = projects.has_value();
  const std::map<std::string, std::string> map = map_read ? *projects : std::map<std::string, std::string>{};
  const auto level = derived_scope_level(scope, map);
  if (auto reg = registry_read::load(registry)) {
    for (const auto& row : reg->agents) {
      if (!blocks_the_walk(row, scope, level, map, map_read)) continue;
      // A live lead is accepted when the walk is a wake and names that very row as its holder; the
      // scan ends there. A holder without the wake flag, or one with another name, is still
      // refused.
      if (wake && wake_holder && *wake_holder == row.name) break;
      return Err(LoopError::queue("a live lead (" + row.name + ") already leads over " + text::debug_quoted(scope) +
                                  ": the walk respawns an orphaned scope, it never doubles a live one. Wake or "
                                  "reconcile the leading lead instead (`jiv agents top`, `jiv agents watchdog`)"));
    }
  }
  JIV_ASSIGN_OR_RETURN(std::string key, mint_walk_key(jiv_bin, project_dir, scope));
  LeadQueue q;
  q.jiv_bin_ = jiv_bin;
  q.project_dir_ = project_dir;
  q.manifest_path_ = manifest;
  q.jiv_id_ = m->jiv_id;
  q.scope_ = scope;
  q.walk_key_ = std::move(key);
  // A snapshot from the read above. Billing reads the file afresh, and `next` then stores the
  // newer count here.
  q.respawn_count_ = m->respawn_count;
  q.respawn_ceiling_ = m->respawn_ceiling;
  q.wake_ = wake;
  q.wake_successor_ = wake_successor;
  return q;
}

// With a ceiling of 4, a count of 3 may spawn and a count of 4 may not; a ceiling of 0 means no
// limit. A plain wake passes regardless of the count, but a wake for a successor is held to the
// ceiling like a respawn.
bool LeadQueue::gate_open() const {
  return (wake_ && !wake_successor_) || respawn_ceiling_ == 0 || respawn_count_ < respawn_ceiling_;
}

Result<std::int64_t, LoopError> LeadQueue::scope_undelivered() const {
  auto n = scope_undelivered_count(jiv_bin_, project_dir_, scope_);
  if (!n) return Err(LoopError::queue(n.error().display()));
  return *n;
}

Result<bool, LoopError> LeadQueue::has_pending() {
  if (!gate_open()) return false;
  JIV_ASSIGN_OR_RETURN(const std::int64_t n, scope_undelivered());
  return n > 0;
}

Result<std::optional<loop_runtime::Unit>, LoopError> LeadQueue::next() {
  if (!gate_open()) return std::optional<loop_runtime::Unit>();
  JIV_ASSIGN_OR_RETURN(const std::int64_t n, scope_undelivered());
  // Only an exact 0 means there is no work here, so a count of -1 yields a unit although
  // `has_pending` answers false for it.
  if (n == 0) return std::optional<loop_runtime::Unit>();
  // A queue bills once, before its first unit, and a plain wake not at all. The flag is set after
  // the bill succeeded, so a failed one leaves the queue unbilled.
  if (!billed_ && (!wake_ || wake_successor_)) {
    JIV_ASSIGN_OR_RETURN(respawn_count_, bill_respawn(manifest_path_, lock_wait));
    billed_ = true;
    // Another walk may have billed since the manifest was loaded. With a ceiling of 4 and two
    // walks that both loaded 3, the first bills 4 and spawns, the second bills 5 and gets no unit.
    // The test is "above", not "at", because a count equal to the ceiling is the last respawn
    // allowed.
    if (respawn_ceiling_ != 0 && respawn_count_ > respawn_ceiling_) return std::optional<loop_runtime::Unit>();
  }
  loop_runtime::Unit u;
  u.id = jiv_id_;
  u.title = scope_.empty() ? "lead board drain" : "lead lead over " + scope_;
  u.session_id = walk_key_;
  return std::optional<loop_runtime::Unit>(std::move(u));
}

}  // namespace jiv::loop_lead
