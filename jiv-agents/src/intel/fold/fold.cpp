/*
 * Turns one session transcript into a SessionRow: who spoke in each turn, which relayed mail
 * arrived and was answered, and the figures derived from that. fold_session has two paths. Claude
 * and Codex files go through the rollup cache when the context has one; otherwise the whole text
 * is read, its turns are classified and counted, and relay_facets matches it against the bus.
 * finish_row has to come last, since it derives the kind, the substantive flag and the
 * interruptions from counters and a duration that must already be filled in. Binding a turn uses
 * up a submit in the shared context, so the order of turns matters.
 */
#include "intel/fold/fold.h"

#include "intel/fold/internal/json_member.h"
#include "intel/fold/internal/row_rules.h"
#include "intel/fold/rollup.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "base/time_text/whole_seconds.h"
#include "evidence/provenance/turns.h"
#include "intel/insights/insights.h"
#include "session/truth/session_activity.h"

namespace jiv::intel {

using json_text::Json;

namespace {

constexpr std::uint64_t kIdleSecs = 1800;
// The limit is inclusive: 80 words are within the contract, 81 are not.
constexpr std::uint64_t kContractWords = 80;
// 9999-12-31T23:59:59Z: the last instant a four-digit year can write.
constexpr double kLastCalendarSecond = 253402300799.0;

using fold_internal::member;
using fold_internal::trimmed;

// `data.<key>` when `data` has it, else the top-level `<key>`.
const Json* data_or_top(const Json& event, const char* key) {
  if (const Json* data = member(event, "data"))
    if (const Json* v = member(*data, key)) return v;
  return member(event, key);
}

// Looks for a line that starts with "control:" once trimmed, so an indented one counts and one in
// mid-sentence does not. The `<=` lets an empty body, or the empty piece after a final newline, go
// through once and leave by the break.
bool has_control_line(std::string_view body) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (trimmed(line).starts_with("control:")) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

std::int64_t turn_ms(double secs) { return time_text::whole_seconds(secs * 1000.0); }

// Counts changes of head, the part of a fingerprint before '|', over the loop checks of all the
// given sessions taken as one sequence. "a|1", "a|2", "b|1" gives heads a, b and so 1 commit. Only
// neighbours are merged, so a, b, a counts 2. The first head is just the starting point, and the
// empty case is handled apart because 0 - 1 would wrap.
std::uint64_t FoldCtx::commits_for(const std::vector<Json>& loop_checks, const std::vector<std::string>& sessions) {
  const std::set<std::string_view> wanted(sessions.begin(), sessions.end());
  if (wanted.empty()) return 0;
  std::vector<std::string> heads;
  for (const auto& ev : loop_checks) {
    const Json* type = member(ev, "type");
    if (!type || !type->is_string()) type = member(ev, "kind");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "loop_check") continue;
    const Json* sid = data_or_top(ev, "session_id");
    if (!sid || !sid->is_string() || !wanted.count(sid->get_ref<const std::string&>())) continue;
    const Json* fp = data_or_top(ev, "fingerprint");
    if (!fp || !fp->is_string()) continue;
    const std::string& f = fp->get_ref<const std::string&>();
    std::string head = f.substr(0, f.find('|'));
    if (head.empty()) continue;
    if (heads.empty() || heads.back() != head) heads.push_back(std::move(head));
  }
  return heads.empty() ? 0 : heads.size() - 1;
}

std::vector<RelayFacet> relay_facets(const provenance::BusIndex& bus, std::string_view session, std::string_view text) {
  std::vector<const provenance::BusRow*> mine;
  for (const auto& r : bus.rows)
    if (r.to_session && *r.to_session == session) mine.push_back(&r);
  // Every reply to a facet goes from this session back to its sender, so one
  // pass over the bus finds the latest readable reply time to each sender.
  std::map<std::string_view, std::uint64_t> latest_reply;
  for (const auto& back : bus.rows) {
    if (!back.from_session || *back.from_session != session || !back.to_session) continue;
    if (auto at = ts_secs(back.ts)) {
      auto [it, fresh] = latest_reply.emplace(*back.to_session, *at);
      if (!fresh) it->second = std::max(it->second, *at);
    }
  }
  std::vector<RelayFacet> out;
  std::set<std::string_view> bodies;
  // Going through the mail by time makes the earliest copy of a body the original and the later
  // ones duplicates.
  for (const provenance::BusRow* r : provenance::sorted_by_ts(mine)) {
    RelayFacet f;
    f.id = std::string(r->id);
    if (r->from_session) f.from_session = std::string(*r->from_session);
    f.ts = std::string(r->ts);
    f.words = r->word_count();
    const std::string_view body = trimmed(r->body);
    // The checks for empty are needed because an empty string is found in any text, which would
    // mark such mail as delivered.
    f.delivered = (!r->id.empty() && text.find(r->id) != std::string_view::npos) ||
                  (!body.empty() && text.find(body) != std::string_view::npos);
    if (r->from_session) {
      if (auto reply = latest_reply.find(*r->from_session); reply != latest_reply.end()) {
        // Comparing with the latest reply is enough: if that one is not after the sending, none
        // is. Mail sent at 100 with a last reply at 100 is unanswered, at 101 answered. If the
        // sending time is unreadable, any reply with a readable time counts.
        const std::optional<std::uint64_t> sent = ts_secs(r->ts);
        f.answered = !sent || reply->second > *sent;
      }
    }
    f.within_contract = f.words <= kContractWords;
    f.control = has_control_line(r->body);
    f.duplicate = !bodies.insert(body).second;
    out.push_back(std::move(f));
  }
  return out;
}

namespace fold_internal {

SessionRow row_head(std::string_view harness, const transcript_source::SessionFile& file) {
  SessionRow row;
  row.harness = std::string(harness);
  row.session = file.session_id;
  row.path = text::utf8_lossy(file.path.string());
  row.mtime = file.mtime;
  row.size = file.bytes;
  // Each label starts at 0, so a row lists the labels that no turn had as well.
  for (std::string_view label : provenance::Provenance::all_labels()) row.counters[std::string(label)] = 0;
  return row;
}

std::optional<std::string> started_at(std::int64_t secs) {
  if (secs < 0 || static_cast<double>(secs) > kLastCalendarSecond) return std::nullopt;
  return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs));
}

void finish_row(SessionRow& row, const FoldCtx& ctx, std::uint64_t aborted_turns) {
  if (auto b = ctx.bindings.find(row.session); b != ctx.bindings.end()) {
    row.node = b->second.node;
    row.pr_number = b->second.pr_number;
    row.commits = FoldCtx::commits_for(ctx.loop_checks, b->second.sessions);
  }
  bool attended = row.counters["operator"] > 0 || row.counters["unknown"] > 0;
  for (const auto& [label, count] : row.counters)
    if (label.starts_with("relay_") && count > 0) attended = true;
  row.kind = attended ? "attended" : "unattended";
  row.interruptions = row.counters["harness_interrupt_marker"] + aborted_turns;
  // Needs both length and input: 59 seconds with five such turns is not substantive, nor is an
  // hour with one.
  row.substantive = row.duration_s && *row.duration_s >= 60 && row.counters["operator"] + row.counters["unknown"] >= 2;
  // A file time ahead of `now` gives an age of 0; the plain unsigned difference would wrap and
  // mark a fresh session as idle.
  row.idle = (ctx.now > row.mtime ? ctx.now - row.mtime : 0) >= kIdleSecs;
  row.sampled = false;
}

}  // namespace fold_internal

SessionRow fold_session(std::string_view harness, const transcript_source::SessionFile& file,
                        const transcript_source::TranscriptSource& source, FoldCtx& ctx) {
  // Claude and Codex transcripts only ever grow, so with a cache only their
  // appended bytes are read.
  if (ctx.rollups && (harness == "claude" || harness == "codex")) {
    // advance fills this text and build_row takes it over. When advance returns no entry, the row
    // is built from an empty one, so a row comes back either way.
    std::string pass_text;
    const intel_rollup::RollupEntry* entry = intel_rollup::advance(*ctx.rollups, file, source, ctx, pass_text);
    return intel_rollup::build_row(harness, file, entry ? *entry : intel_rollup::RollupEntry{}, pass_text, ctx);
  }
  const std::string text = source.read(file);
  const std::vector<provenance::Turn> turns = source.turns(text);
  const std::optional<session_activity::Activity> activity = source.activity(text);

  SessionRow row = fold_internal::row_head(harness, file);

  std::optional<double> first, last;
  for (const auto& turn : turns) {
    if (trimmed(turn.text).empty()) continue;
    if (turn.ts) {
      first = first ? std::min(*first, *turn.ts) : *turn.ts;
      last = last ? std::max(*last, *turn.ts) : *turn.ts;
    }
    const provenance::Provenance p = provenance::classify_turn(turn.row, &ctx.bus, row.session);
    const bool unknown = p.origin == provenance::Origin::Unknown;
    const bool command =
        p.origin == provenance::Origin::Harness && p.harness == provenance::HarnessKind::CommandInvocation;
    // Offered in transcript order, so an earlier turn takes a submit first; a
    // command invocation uses its submit up though it stays a harness turn.
    const bool bound = (unknown || command) && turn.ts && ctx.witness.bind(row.session, turn_ms(*turn.ts));
    // Only a turn of unknown origin becomes an operator turn through a submit; a bound command
    // keeps its own label. The count can exceed `operator_turns`, which takes only turns whose
    // timestamp is a string.
    if (unknown && bound) {
      ++row.counters["operator"];
      if (const Json* ts = member(turn.row, "timestamp"); ts && ts->is_string())
        row.operator_turns.push_back(ts->get<std::string>());
    } else {
      ++row.counters[std::string(p.label())];
    }
  }

  row.relay = relay_facets(ctx.bus, row.session, text);
  row.tool_use = source.tool_uses(text);
  if (activity) {
    row.tokens = activity->tokens;
    row.lines = Lines{activity->lines_added, activity->lines_removed};
    row.tool_errors = activity->tool_errors;
    row.languages = activity->languages;
  }
  // Times beyond the signed 64-bit range are left out, since the cast would turn them negative.
  std::vector<std::int64_t> operator_times;
  for (const auto& ts : row.operator_turns)
    if (auto secs = ts_secs(ts); secs && *secs <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      operator_times.push_back(static_cast<std::int64_t>(*secs));
  row.response_s = intel_insights::response_gaps(operator_times, activity ? activity->turn_times : std::vector<double>{});

  // `last` is set together with `first`, so one check covers both. The range is tested before the
  // cast because converting a double that does not fit an integer is undefined.
  if (first) {
    const double whole = std::trunc(*first);
    if (whole >= 0.0 && whole <= kLastCalendarSecond) row.started = fold_internal::started_at(static_cast<std::int64_t>(whole));
    row.duration_s = time_text::whole_seconds(*last - *first);
  }
  fold_internal::finish_row(row, ctx, activity ? activity->aborted_turns : 0);
  return row;
}

}  // namespace jiv::intel
