/*
 * Builds the report for one run in three stages: a shared context, then one row per listed
 * transcript, then the figures drawn from those rows. fold_all drives it: it loads bus mail,
 * session bindings, loop checks and witness data, reads the clock once, and passes that context to
 * every fold_session call. Rows are filtered and thinned before the node, total and insight steps
 * see them, so those steps describe the kept rows alone, while the event counts come straight from
 * the journal. The rollup cache needs a strict order of lock, load, fold, save and release. The
 * other functions are helpers that can be called on their own, and they answer missing or
 * malformed input with an empty or smaller result.
 */
#include "intel/fold/driver.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/jivane/transcript.h"
#include "drivers/opencode/opencode_transcript.h"
#include "home/paths/paths.h"
#include "intel/fold/internal/json_member.h"
#include "journal/event_store/journal_text.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::intel {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::uint64_t kDaySecs = 86'400;
// Two runs of one agents home fold one after the other, however long the
// first one takes.
constexpr auto kRollupLockWait = std::chrono::hours(24 * 365 * 100);

using fold_internal::each_line;
using fold_internal::member;
using fold_internal::trimmed;

// The system writes these files itself, but into the user's state directory;
// a file over the cap is as unreadable as a missing one.
std::optional<std::string> read_state_file(const fs::path& p) {
  // A failed read and an oversized file both end as nullopt, so callers cannot tell them apart and
  // simply skip the source.
  auto r = safe_read::read_regular(p, safe_read::kStateDocCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// try_emplace leaves an existing key untouched, so the order of calls decides which binding an id
// keeps.
void bind_once(std::map<std::string, SessionBinding>& bindings, const std::string& id, const SessionBinding& b) {
  bindings.try_emplace(id, b);
}

void ledger_bindings(const fs::path& state_dir, std::map<std::string, SessionBinding>& bindings) {
  const auto text = read_state_file(state_dir / "ledger.json");
  if (!text) return;
  const auto doc = json_text::parse(*text);
  if (!doc) return;
  const Json* entries = member(*doc, "entries");
  // A ledger without a usable entries array adds nothing, and the worktree files can still supply
  // bindings.
  if (!entries || !entries->is_array() || entries->empty()) return;
  for (const auto& e : *entries) {
    SessionBinding b;
    if (const Json* n = member(e, "graph_node_id"); n && n->is_string()) b.node = n->get<std::string>();
    // A negative number leaves pr_number empty; without the sign test the cast would turn -1 into
    // a huge unsigned value.
    if (const Json* pr = member(e, "pr_number"); pr && pr->is_number_integer()) {
      if (pr->is_number_unsigned()) b.pr_number = pr->get<std::uint64_t>();
      else if (pr->get<std::int64_t>() >= 0) b.pr_number = static_cast<std::uint64_t>(pr->get<std::int64_t>());
    }
    // The list is completed before anything is bound, because each id gets its own copy of b.
    // Entries that are not strings are skipped.
    if (const Json* s = member(e, "sessions"); s && s->is_array())
      for (const auto& id : *s)
        if (id.is_string()) b.sessions.push_back(id.get<std::string>());
    for (const auto& id : b.sessions) bind_once(bindings, id, b);
    if (const Json* sid = member(e, "session_id"); sid && sid->is_string()) bind_once(bindings, sid->get<std::string>(), b);
  }
}

void worktree_bindings(const fs::path& state_dir, std::map<std::string, SessionBinding>& bindings) {
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing: the walk just ends, keeping
  // the bindings found so far.
  for (fs::directory_iterator space(state_dir / "spaces", ec), end; !ec && space != end; space.increment(ec)) {
    // A separate error code per space, so one space without worktrees does not end the outer walk.
    std::error_code wec;
    for (fs::directory_iterator wt(space->path() / "worktrees", wec); !wec && wt != end; wt.increment(wec)) {
      const auto text = read_state_file(wt->path() / "target-state.md");
      if (!text) continue;
      // The file's input value takes the place of the node, and no pull request number is known
      // here.
      if (auto pair = target_state_binding(*text))
        bind_once(bindings, pair->first, SessionBinding{{pair->first}, pair->second, std::nullopt});
    }
  }
}

std::vector<Json> journal_values(std::string_view text) {
  std::vector<Json> out;
  // A line that does not parse is dropped alone; the lines after it are still read.
  each_line(text, [&](std::string_view line) {
    if (auto v = json_text::parse(line)) out.push_back(std::move(*v));
  });
  return out;
}

std::uint64_t clock_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::vector<fs::path> roots_or_empty(const std::optional<std::vector<fs::path>>& roots) {
  return roots ? *roots : std::vector<fs::path>{};
}

bool selected(const std::vector<std::string>& harnesses, std::string_view word) {
  return std::find(harnesses.begin(), harnesses.end(), word) != harnesses.end();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> target_state_binding(std::string_view text) {
  std::optional<std::string> session, input;
  // Treats an empty value and the bare word null as absent, so neither replaces a value taken from
  // an earlier line.
  const auto take = [](std::string_view v) -> std::optional<std::string> {
    if (v.empty() || v == "null") return std::nullopt;
    return std::string(v);
  };
  each_line(text, [&](std::string_view line) {
    if (line.starts_with("harness_session_id:")) {
      // 19 is the length of the key with its colon, and must change with it. When the key appears
      // more than once, the last usable value wins.
      if (auto v = take(trimmed(line.substr(19)))) session = std::move(v);
    } else if (line.starts_with("input:")) {
      // Strips every quote at both ends, so a value of two quotes becomes empty and is then
      // ignored by take.
      std::string_view v = trimmed(line.substr(6));
      while (v.starts_with('"')) v.remove_prefix(1);
      while (v.ends_with('"')) v.remove_suffix(1);
      if (auto t = take(v)) input = std::move(t);
    }
  });
  if (!session || !input) return std::nullopt;
  return std::pair{std::move(*session), std::move(*input)};
}

std::map<std::string, SessionBinding> load_bindings(const fs::path& state_dir) {
  std::map<std::string, SessionBinding> bindings;
  // The ledger must be read first: bind_once keeps the earlier binding, which is what gives the
  // ledger precedence over the worktrees.
  ledger_bindings(state_dir, bindings);
  worktree_bindings(state_dir, bindings);
  return bindings;
}

std::string short_id(std::string_view id) {
  constexpr std::size_t kShort = 8;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting before it would split that
  // character; such an id is returned whole. An id of exactly 8 bytes is also whole, since the
  // size test is strict.
  if (id.size() > kShort && (static_cast<unsigned char>(id[kShort]) & 0xC0) != 0x80) return std::string(id.substr(0, kShort));
  return std::string(id);
}

// Groups attended rows by node, then pairs each message between two sessions of that node with its
// first later reply. With A to B at second 100 and again at 160, B to A at 220 and now at 520, the
// delays are 120 and 60. The message at 220 has no reply, so unanswered is 1 and the longest
// silence is 300.
std::vector<NodeRow> node_rows(const std::vector<SessionRow>& rows, const provenance::BusIndex& bus,
                               std::uint64_t now) {
  // Holds pointers into rows, which must not be resized while the groups are in use. The map's key
  // order also supplies the node order that the final sort relies on.
  std::map<std::string, std::vector<const SessionRow*>> groups;
  for (const auto& r : rows)
    if (r.kind == "attended" && r.node) groups[*r.node].push_back(&r);
  std::vector<NodeRow> out;
  for (const auto& [node, members] : groups) {
    NodeRow row;
    row.node = node;
    row.sessions = members.size();
    std::set<std::string_view> sessions;
    for (const SessionRow* r : members) sessions.insert(r->session);
    std::vector<const provenance::BusRow*> mail;
    // Both ends must be sessions of this node, so mail that crosses nodes is in no node's figures.
    for (const auto& b : bus.rows)
      if (b.from_session && b.to_session && sessions.count(*b.from_session) && sessions.count(*b.to_session))
        mail.push_back(&b);
    std::vector<std::uint64_t> delays, waits;
    for (std::size_t i = 0; i < mail.size(); ++i) {
      const auto& r = *mail[i];
      ++row.pairs[short_id(*r.from_session) + " > " + short_id(*r.to_session)];
      const auto at = ts_secs(r.ts);
      std::optional<std::uint64_t> reply_at;
      bool replied = false;
      // Only rows further down the bus can be replies. The search does not use a reply up, so one
      // reply can answer several earlier messages.
      for (std::size_t j = i + 1; j < mail.size() && !replied; ++j) {
        const auto& q = *mail[j];
        if (*q.from_session != *r.to_session || *q.to_session != *r.from_session) continue;
        const auto qt = ts_secs(q.ts);
        // A reply needs a readable time, strictly later than the message's when that is known. An
        // undated message can still count as answered, but it adds no delay.
        if (!qt || (at && *qt <= *at)) continue;
        replied = true;
        reply_at = qt;
      }
      if (replied) {
        if (at && reply_at) delays.push_back(*reply_at - *at);
      } else {
        ++row.unanswered;
        // A message dated after now counts as a wait of 0; the plain subtraction would wrap.
        if (at) waits.push_back(now > *at ? now - *at : 0);
      }
    }
    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      // With an even count this takes the upper of the two middle values: delays 60 and 120 give
      // 120.
      row.median_reply_s = delays[delays.size() / 2];
    }
    if (!waits.empty()) row.longest_silence_s = *std::max_element(waits.begin(), waits.end());
    out.push_back(std::move(row));
  }
  // Stability matters: nodes with equal unanswered counts keep the id order that the map gave
  // them.
  std::stable_sort(out.begin(), out.end(), [](const NodeRow& a, const NodeRow& b) { return a.unanswered > b.unanswered; });
  return out;
}

Totals totals_of(const std::vector<SessionRow>& rows) {
  Totals t;
  t.sessions = rows.size();
  for (const auto& r : rows) {
    if (r.kind == "attended") ++t.operator_sessions;
    // Sums per label, with a label starting from zero the first time a row carries it.
    for (const auto& [label, n] : r.counters) t.counters[label] += n;
    t.relay_rows += r.relay.size();
    for (const auto& f : r.relay) {
      if (!f.delivered) ++t.undelivered;
      if (!f.answered) ++t.unanswered;
    }
  }
  return t;
}

std::uint64_t window_start_secs(std::uint64_t days, std::uint64_t now) {
  if (days == 0) return 0;
  // Caps the product at the largest value instead of letting it wrap to a short window. For 30
  // days the span is 2,592,000 seconds, so a now of 1,700,000,000 gives 1,697,408,000.
  const std::uint64_t span =
      days > std::numeric_limits<std::uint64_t>::max() / kDaySecs ? std::numeric_limits<std::uint64_t>::max() : days * kDaySecs;
  // A window reaching back past the epoch starts at 0.
  return now > span ? now - span : 0;
}

std::int64_t window_start_ms(std::uint64_t days, std::uint64_t now) {
  // Without a lower bound the result is the smallest value, not 0, so times before 1970 stay
  // inside as well.
  if (days == 0) return std::numeric_limits<std::int64_t>::min();
  const std::uint64_t secs = window_start_secs(days, now);
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  // Compares before multiplying, since the product by 1000 must fit a signed 64-bit value.
  return secs > kMaxSecs ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(secs * 1000);
}

std::uint64_t unwitnessed_rows(const std::vector<SessionRow>& rows, const operator_witness::SubmitIndex& witness) {
  std::uint64_t n = 0;
  for (const auto& r : rows) {
    const auto it = r.counters.find("unknown");
    // A label present with a count of zero is treated like a missing one.
    if (it == r.counters.end() || it->second == 0) continue;
    if (witness.empty() || !witness.has_session(r.session)) ++n;
  }
  return n;
}

std::map<std::string, std::uint64_t> events_by_type(std::string_view journal, std::uint64_t days, std::uint64_t now) {
  const std::uint64_t start = window_start_secs(days, now);
  std::map<std::string, std::uint64_t> out;
  each_line(journal, [&](std::string_view line) {
    const auto v = json_text::parse(line);
    if (!v || !v->is_object()) return;
    const Json* type = member(*v, "type");
    // kind is consulted only when type is missing or not a string. An empty type is not replaced
    // by kind; the row is dropped.
    if (!type || !type->is_string()) type = member(*v, "kind");
    if (!type || !type->is_string() || type->get_ref<const std::string&>().empty()) return;
    std::optional<std::uint64_t> at;
    if (const Json* ts = member(*v, "ts"); ts && ts->is_string()) at = ts_secs(ts->get_ref<const std::string&>());
    // The nested time is also tried when the outer one is present but unreadable.
    if (!at)
      if (const Json* data = member(*v, "data"))
        if (const Json* ts = member(*data, "ts"); ts && ts->is_string()) at = ts_secs(ts->get_ref<const std::string&>());
    // Both ends are inclusive. A row without a readable time is dropped even when days is 0.
    if (!at || *at < start || *at > now) return;
    ++out[type->get<std::string>()];
  });
  return out;
}

Result<Report, std::string> fold_all(const FoldRun& run) {
  FoldCtx ctx;
  ctx.bus = provenance::BusIndex::load(bus_log_path(run.state_dir));
  ctx.bindings = load_bindings(run.state_dir);
  ctx.loop_checks = journal_values(event_store::journal_text(run.state_dir / "events.jsonl", {"loop_check"}));
  ctx.witness = operator_witness::SubmitIndex::load(run.events_journal);
  // Read once, so that waits, window starts and event counts in one report share the same moment.
  ctx.now = clock_now();
  // The cache is read and written only under its lock, held to the end of the run.
  std::optional<file_lock::FileLock> rollup_lock;
  // Without an agents home there is no cache and no lock, and the fold runs with ctx.rollups
  // unset.
  if (const auto home = paths::AgentsHome::from_env_opt()) {
    const fs::path cache = home->path() / "intel" / "rollups.json";
    auto lock = file_lock::lock_exclusive(fs::path(cache.string() + ".lock"), kRollupLockWait);
    if (!lock) return Err("gh-budget: cannot " + lock.error().message());
    // Moved to the outer variable because the local lock ends with this block, while the cache is
    // still to be saved much later.
    rollup_lock.emplace(std::move(*lock));
    ctx.rollups = intel_rollup::load_store(cache);
  }
  ctx.days = run.days;

  Report report;
  report.days = run.days;

  // Sources in their fixed order, each given the roots.
  std::vector<std::unique_ptr<transcript_source::TranscriptSource>> sources;
  const auto& roots = run.roots;
  if (selected(run.harnesses, "claude"))
    sources.push_back(std::make_unique<transcript_source::ClaudeSource>(claude_drive::claude_projects_dir(), roots));
  if (selected(run.harnesses, "codex"))
    sources.push_back(std::make_unique<transcript_source::CodexSource>(std::nullopt, roots));
  if (selected(run.harnesses, "opencode")) {
    opencode_transcript::OpencodeSource oc{opencode_transcript::opencode_stores(), roots};
    // A failed probe is recorded under skipped with its reason, and the other harnesses are still
    // folded.
    if (auto probe = oc.probe(); !probe)
      report.skipped["opencode"] = probe.error();
    else
      sources.push_back(std::make_unique<transcript_source::OpencodeSessions>(std::move(oc)));
  }
  if (selected(run.harnesses, "jivane"))
    sources.push_back(std::make_unique<transcript_source::JivaneSessions>(
        jivane_harness::source::JivaneSource{jivane_harness::transcript::sessions_root(), roots}));

  // Clamps instead of truncating: 5,000,000,000 days becomes 4,294,967,295, where a bare cast
  // would give 705,032,704. The value 0 passes through unchanged.
  const auto listing_days =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(run.days, std::numeric_limits<std::uint32_t>::max()));
  std::vector<SessionRow> rows;
  for (const auto& source : sources) {
    const std::string harness = source->harness();
    for (const auto& file : source->sessions(listing_days)) rows.push_back(fold_session(harness, file, *source, ctx));
  }
  // Saved before the session and node filters, so a narrowed run still stores the rollups of
  // everything it folded.
  if (ctx.rollups) intel_rollup::save_store(*ctx.rollups);

  if (run.session)
    std::erase_if(rows, [&](const SessionRow& r) { return r.session != *run.session; });
  if (run.node)
    std::erase_if(rows, [&](const SessionRow& r) { return !r.node || *r.node != *run.node; });
  // Taken after the filters but before the drops, so it equals the kept rows plus both drop
  // counts: 10 rows with 2 keepalive-only and 1 of the caller's own leave 7.
  const std::uint64_t transcripts = rows.size();

  const auto caller = claims::resolve_identity().session_id;
  intel_insights::DropCounts dropped;
  std::vector<SessionRow> kept;
  for (auto& r : rows) {
    // Tested first, so the caller's own session is counted once, as keepalive-only, when both
    // conditions hold.
    if (intel_insights::is_keepalive_only(r.counters)) {
      ++dropped.keepalive_only;
    } else if (caller && claims::same_session_id(*caller, r.session)) {
      ++dropped.self;
    } else {
      kept.push_back(std::move(r));
    }
  }

  // Works on the kept rows, so a run narrowed to one session no longer counts its mail with other
  // sessions.
  report.nodes = node_rows(kept, ctx.bus, ctx.now);
  report.totals = totals_of(kept);
  report.witness = ctx.witness.receipt(window_start_ms(run.days, ctx.now), unwitnessed_rows(kept, ctx.witness));
  // Reads the whole journal, untouched by the harness, node, session and root filters;
  // events_scope tells the reader so when roots are set.
  report.events = events_by_type(event_store::journal_text(run.events_journal, {}), run.days, ctx.now);
  report.events_scope = run.roots ? "project-scoped fold; counts are machine-global" : "machine-global";

  const auto counts = intel_insights::mark_sampled(kept, run.sample);
  report.populations = intel_insights::populations(transcripts, dropped, kept, counts);
  report.activity = intel_insights::activity_totals(kept);
  report.hours = intel_insights::hours(kept);
  report.response_time = intel_insights::response_time(kept);
  report.parallel = intel_insights::parallel(kept);
  auto daily = intel_insights::daily(kept);
  report.daily = std::move(daily.rows);
  report.daily_undated = daily.undated;
  report.sample = run.sample ? intel_insights::sample_block(*run.sample, intel_insights::held_out_live(kept)) : Json(nullptr);

  report.scope.harnesses = run.harnesses;
  report.scope.all_projects = !run.roots.has_value();
  report.scope.projects = run.projects;
  for (const auto& r : roots_or_empty(run.roots)) report.scope.roots.push_back(r.string());
  // Moving kept empties it, so this has to stay after the last step that reads the rows.
  report.sessions = std::move(kept);
  Result<Report, std::string> out(std::move(report));
  if (rollup_lock) rollup_lock->release();
  return out;
}

}  // namespace jiv::intel
