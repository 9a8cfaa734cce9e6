/*
 * Brings a registry row up to date with what an agent says about its own state, model, effort and
 * posture. A request is first checked and turned into Params, then the row is chosen and edited
 * inside one registry update, which hands back a RowUpdate. Events and badges are sent from that
 * value only after the update has succeeded. A state report with no row to go to waits in the
 * context's buffer, and the flush later repeats the same order: edit first, then announce.
 * Sequence numbers, backed by receipt times, decide which state report wins in both paths.
 */
#include "daemon/reports/report.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/thread_row_status.h"
#include "drivers/codex/codex_store.h"
#include "registry/state/update.h"

namespace jiv::daemon::report {

namespace {

using state::InsideLegReport;
using state::InsideLegState;
using state::ObservedPosture;

std::string posture_text(const ObservedPosture& p) { return p.sandbox + ":" + p.approval; }

// A report replaces the row's own when its seq is higher, or when it was received
// more than 120 seconds later (both stamps must parse), as every inside-leg writer judges.
bool supersedes(const InsideLegReport& prior, const InsideLegReport& next) {
  if (next.seq > prior.seq) return true;
  auto a = time_text::rfc3339_like_to_secs(prior.received_at);
  auto b = time_text::rfc3339_like_to_secs(next.received_at);
  if (!a || !b) return false;
  // With an equal or lower seq, a gap of 121 seconds replaces the prior report and one of 120 does
  // not. A receipt time earlier than the prior one counts as no gap, which also keeps the
  // subtraction from going below zero.
  return (*b > *a ? *b - *a : 0) > 120;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A string member trimmed of white space; blank or another type counts as absent.
std::optional<std::string> trimmed_text(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  auto t = text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Negative numbers, fractions and even 3.0 count as absent, since a floating value is not an
// integer to the JSON library. For seq that refuses the request; for ttl_ms the value is simply
// left out.
std::optional<uint64_t> non_negative_integer(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // Tested first because values above the signed 64-bit maximum can't be read through the int64_t
  // branch.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

// A checked request. The report is set exactly when the state is working, blocked or done; for
// "model" it stays empty, and at least one of model and effort is then present.
struct Params {
  std::string session_id;
  uint64_t seq = 0;
  std::string state;  // the request's word, "model" included
  std::optional<std::string> model, effort;
  std::optional<InsideLegReport> report;
};

Result<Params, std::string> read_params(const Json& raw) {
  // Params of another type are read as an empty object and so fail on the missing session_id. The
  // object is static because a reference to it is used throughout the function.
  static const Json kEmpty = Json::object();
  const Json& params = raw.is_object() ? raw : kEmpty;
  Params p;
  auto sid = params.find("session_id");
  if (sid == params.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return tl::make_unexpected(std::string("missing `session_id`"));
  p.session_id = sid->get<std::string>();
  auto seq = non_negative_integer(params, "seq");
  if (!seq) return tl::make_unexpected(std::string("missing or non-integer `seq`"));
  p.seq = *seq;
  auto st = params.find("state");
  std::optional<InsideLegState> leg;
  if (st != params.end() && st->is_string()) {
    p.state = st->get<std::string>();
    if (p.state == "working")
      leg = InsideLegState::Working;
    else if (p.state == "blocked")
      leg = InsideLegState::Blocked;
    else if (p.state == "done")
      leg = InsideLegState::Done;
  }
  // A missing or non-string state leaves the word empty and is refused here too.
  if (!leg && p.state != "model") return tl::make_unexpected(std::string("`state` must be working|blocked|done|model"));
  p.model = trimmed_text(params, "model");
  p.effort = trimmed_text(params, "effort");
  if (!leg && !p.model && !p.effort)
    return tl::make_unexpected(std::string("state=model requires `model` or `effort`"));
  std::optional<ObservedPosture> posture;
  // Stricter than model and effort: a posture that is present but null, of another type or
  // malformed fails the request instead of being ignored.
  if (auto it = params.find("posture"); it != params.end()) {
    if (it->is_string()) posture = parse_posture(it->get_ref<const std::string&>());
    if (!posture) return tl::make_unexpected(std::string("`posture` must be `<sandbox>:<approval>`"));
    if (!leg) return tl::make_unexpected(std::string("posture requires state working|blocked|done"));
  }
  if (leg) {
    InsideLegReport r;
    r.state = *leg;
    r.seq = p.seq;
    // Stamped from the daemon's own clock, not taken from the request, so the 120-second rule
    // compares times from one source.
    r.received_at = time_text::now_rfc3339_like();
    r.posture = std::move(posture);
    r.ttl_ms = non_negative_integer(params, "ttl_ms");
    if (auto it = params.find("reason"); it != params.end() && it->is_string()) r.reason = it->get<std::string>();
    p.report = std::move(r);
  }
  return p;
}

// A change noted while the registry is being edited and emitted afterwards. The type is a bare
// pointer, so it must be a string literal or something else that outlives the update.
struct Change {
  const char* type;
  std::optional<std::string> from;
  std::string to;
};

// Carries out of the registry update what the caller needs to answer and announce. last_seq means
// something only for stale, and the name is set once a row was found.
struct RowUpdate {
  enum class Outcome { no_row, stale, applied } outcome = Outcome::no_row;
  uint64_t last_seq = 0;
  std::string name;
  bool journal = false;
  std::optional<lanes::Badge> badge;
  std::vector<Change> changes;
};

// The row a report is for: the first that holds its session, else the one row
// that a uuid back-fill names.
std::optional<size_t> report_row(const std::vector<const state::RegistryEntry*>& rows, const std::string& session_id) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (entry_holds_session(*rows[i], session_id)) return i;
  // Tried only when no row holds the session. Two candidates count as none, so an unclear match
  // leads to parking rather than to a guess.
  auto m = find_uuid_backfill_row(rows, session_id);
  if (m.kind != BackfillMatch::Kind::one) return std::nullopt;
  return m.index;
}

// The picked row, with the session recorded when only a back-fill named it.
state::RegistryEntry* row_for(state::RegistryEntry* row, const std::string& session_id) {
  if (!row || entry_holds_session(*row, session_id)) return row;
  // Recorded before the staleness test: the row is that session whatever the report says.
  if (effective_harness(*row) == "codex") {
    // Filling these fields also stops the row from being back-filled again, because the match
    // requires codex_session_id to be empty. The other branch does the same for a Claude row
    // through its uuid.
    row->harness_session_id = session_id;
    row->codex_session_id = session_id;
  } else {
    row->claude_session_uuid = session_id;
  }
  return row;
}

RowUpdate apply_to_row(state::RegistryEntry* picked, const Params& p) {
  RowUpdate u;
  state::RegistryEntry* row = row_for(picked, p.session_id);
  if (!row) return u;
  u.name = row->name;
  if (p.report) {
    InsideLegReport next = *p.report;
    // Refers to the row's own field, so whatever depends on the earlier report must be worked out
    // before the assignment to inside_leg below overwrites it.
    const auto& prior = row->inside_leg;
    // Returning here also discards a model or effort sent along with the stale report. A
    // state=model request has no report, so its seq is not compared at all.
    if (prior && !supersedes(*prior, next)) {
      u.outcome = RowUpdate::Outcome::stale;
      u.last_seq = prior->seq;
      return u;
    }
    u.journal = lanes::journals_transition(prior, next);
    std::string text = next.reason ? *next.reason : p.state;
    // Badges mark a transition, not a state: working to blocked raises one, blocked to blocked
    // does not. Without a reason the text is the state word itself.
    bool was_blocked = prior && prior->state == InsideLegState::Blocked;
    bool was_done = prior && prior->state == InsideLegState::Done;
    if (next.state == InsideLegState::Blocked && !was_blocked)
      u.badge = lanes::Badge{text, false};
    else if (next.state == InsideLegState::Done && !was_done)
      u.badge = lanes::Badge{text, true};
    std::optional<ObservedPosture> prior_posture = prior ? prior->posture : std::nullopt;
    // A report that says nothing about posture keeps the last one known. The change test below
    // therefore looks at what was sent, not at this filled-in value.
    if (!next.posture) next.posture = prior_posture;
    if (p.report->posture && prior_posture != p.report->posture)
      u.changes.push_back({"agent_posture_changed",
                           prior_posture ? std::optional(posture_text(*prior_posture)) : std::nullopt,
                           posture_text(*p.report->posture)});
    row->inside_leg = std::move(next);
    row->screen_state.reset();
  }
  if (p.model) {
    if (row->model != p.model) {
      u.changes.push_back({"agent_model_changed", row->model, *p.model});
      row->model = p.model;
    }
    // Set even when the model is the same: the report confirms the value, though no change event
    // is due.
    row->model_basis = "verified";
  }
  if (p.effort && row->effort != p.effort) {
    u.changes.push_back({"agent_effort_changed", row->effort, *p.effort});
    row->effort = p.effort;
  }
  u.outcome = RowUpdate::Outcome::applied;
  return u;
}

Json dropped_data(const Params& p, const char* reason, std::optional<uint64_t> last_seq) {
  Json d = Json::object();
  d["session_id"] = p.session_id;
  d["seq"] = p.seq;
  d["reason"] = reason;
  if (last_seq) d["last_seq"] = *last_seq;
  return d;
}

// A dropped report is a successful answer with stored false, not an error, and the same reason
// goes out as an event. last_seq is left out where there is no report to compare with.
protocol::Response dropped(const Ctx& ctx, uint64_t id, const Params& p, const char* reason,
                           std::optional<uint64_t> last_seq) {
  ctx.emitter.emit("inside_leg_report_dropped", dropped_data(p, reason, last_seq));
  Json r = Json::object();
  r["stored"] = false;
  r["dropped"] = reason;
  if (last_seq) r["last_seq"] = *last_seq;
  return protocol::Response::ok(id, std::move(r));
}

protocol::Response park(const Ctx& ctx, uint64_t id, const Params& p) {
  // The buffer holds state reports only, so a model-only request has nothing to park. When a state
  // report is parked, a model or effort sent with it is not kept.
  if (!p.report || !ctx.inside_leg_buffer) return dropped(ctx, id, p, "unknown_session", std::nullopt);
  auto res = ctx.inside_leg_buffer->insert(p.session_id, *p.report);
  switch (res.kind) {
    case InsideLegBuffer::Insert::inserted: {
      Json d = Json::object();
      d["session_id"] = p.session_id;
      d["seq"] = p.seq;
      d["state"] = p.state;
      ctx.emitter.emit("inside_leg_report_buffered", d);
      Json r = Json::object();
      r["stored"] = false;
      r["buffered"] = true;
      r["seq"] = p.seq;
      return protocol::Response::ok(id, std::move(r));
    }
    // Here the competing seq is that of the report already waiting in the buffer, not one from a
    // row.
    case InsideLegBuffer::Insert::stale:
      return dropped(ctx, id, p, "stale_seq", res.parked_seq);
    case InsideLegBuffer::Insert::full:
      return dropped(ctx, id, p, "buffer_full", std::nullopt);
    case InsideLegBuffer::Insert::unavailable:
      break;
  }
  return dropped(ctx, id, p, "unknown_session", std::nullopt);
}

}  // namespace

std::optional<ObservedPosture> parse_posture(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Both sides are trimmed after the split, so " a : b:c " gives sandbox "a" and approval "b:c".
  auto sandbox = text::trim(text.substr(0, colon), text::Blanks::Unicode);
  auto approval = text::trim(text.substr(colon + 1), text::Blanks::Unicode);
  if (sandbox.empty() || approval.empty()) return std::nullopt;
  return ObservedPosture{"observed", std::string(sandbox), std::string(approval)};
}

protocol::Response handle_report(const Ctx& ctx, const protocol::Request& req) {
  auto params = read_params(req.params);
  if (!params) return protocol::Response::err(req.id, protocol::ErrorCode::invalid_params, params.error());
  const Params& p = *params;
  // Choosing and editing happen in the same update, so the row can't change hands between them.
  // Everything to be announced waits for the result, and a failed write returns an error without
  // sending an event.
  auto updated = state::update_registry_row(
      ctx.home.registry_json(), [&](const auto& rows) { return report_row(rows, p.session_id); },
      [&](state::RowEdit& edit) { return apply_to_row(edit.row, p); });
  if (!updated)
    return protocol::Response::err(req.id, protocol::ErrorCode::internal,
                                   "registry write failed during inside-leg report: " + updated.error().message());
  const RowUpdate& u = *updated;
  switch (u.outcome) {
    case RowUpdate::Outcome::stale:
      return dropped(ctx, req.id, p, "stale_seq", u.last_seq);
    case RowUpdate::Outcome::no_row:
      return park(ctx, req.id, p);
    case RowUpdate::Outcome::applied:
      break;
  }
  // False when the report was stored but is not a transition worth journaling. Changes of posture,
  // model and effort are emitted independently of it.
  if (u.journal) {
    Json d = Json::object();
    d["session_id"] = p.session_id;
    d["seq"] = p.seq;
    d["state"] = p.state;
    ctx.emitter.emit("inside_leg_report", d);
  }
  for (const auto& c : u.changes) {
    Json d = Json::object();
    d["name"] = u.name;
    d["harness_session_id"] = p.session_id;
    d["from"] = text_or_null(c.from);
    d["to"] = c.to;
    ctx.emitter.emit(c.type, d);
  }
  if (u.badge)
    lanes::notify_badge(u.name, u.badge->text, u.badge->is_done, ctx.options.notify_on_blocked,
                        ctx.options.notify_on_done);
  Json r = Json::object();
  r["stored"] = true;
  r["seq"] = p.seq;
  return protocol::Response::ok(req.id, std::move(r));
}

void flush_buffered_inside_leg(const Ctx& ctx, const std::string& session_id, const std::string& name) {
  if (!ctx.inside_leg_buffer) return;
  auto taken = ctx.inside_leg_buffer->take(session_id);
  if (!taken) return;
  const InsideLegReport report = std::move(*taken);
  struct Flushed {
    std::optional<lanes::Badge> badge;
    std::optional<Change> posture;
  };
  auto committed = state::update_registry(ctx.home.registry_json(), [&](state::Registry& reg) {
    Flushed f;
    std::optional<ObservedPosture> prior;
    bool applies = false;
    // The old posture and the outcome of the seq test must be read before the gate call below,
    // which may write the new report onto this row. Only the first row that holds the session
    // counts.
    for (const auto& r : reg.agents)
      if (entry_holds_session(r, session_id)) {
        if (r.inside_leg) prior = r.inside_leg->posture;
        applies = !r.inside_leg || supersedes(*r.inside_leg, report);
        break;
      }
    auto gate = lanes::gate_inside_leg_onto_row_journaled(reg, session_id, report);
    f.badge = gate.badge;
    if (report.posture && applies && prior != report.posture)
      f.posture = Change{"agent_posture_changed", prior ? std::optional(posture_text(*prior)) : std::nullopt,
                         posture_text(*report.posture)};
    return f;
  });
  if (committed && committed->badge)
    lanes::notify_badge(name, committed->badge->text, committed->badge->is_done, ctx.options.notify_on_blocked,
                        ctx.options.notify_on_done);
  if (committed && committed->posture) {
    Json d = Json::object();
    d["name"] = name;
    d["harness_session_id"] = session_id;
    d["from"] = text_or_null(committed->posture->from);
    d["to"] = committed->posture->to;
    ctx.emitter.emit("agent_posture_changed", d);
  }
  Json d = Json::object();
  d["name"] = name;
  d["session_id"] = session_id;
  d["state"] = std::string(state::inside_leg_word(report.state));
  d["seq"] = report.seq;
  ctx.emitter.emit("inside_leg_buffer_flushed", d);
}

namespace {

// One body serves rows held by value and by pointer. The result is a position in the given vector,
// so it is valid only while that vector keeps its order.
template <class Row>
BackfillMatch backfill_match(const std::vector<Row>& rows, std::string_view s) {
  BackfillMatch out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const state::RegistryEntry& row = [&]() -> const state::RegistryEntry& {
      if constexpr (std::is_pointer_v<Row>) {
        return *rows[i];
      } else {
        return rows[i];
      }
    }();
    std::string harness = effective_harness(row);
    bool match = false;
    if (harness == "claude") {
      const auto& sid = row.short_id;
      // The short id must be followed by a hyphen: "ab12" matches "ab12-34" but not "ab123-4". The
      // length test comes first so that the character after the prefix exists.
      match = !row.claude_session_uuid && !sid.empty() && sid.size() < s.size() && s.substr(0, sid.size()) == sid &&
              s[sid.size()] == '-';
    } else if (harness == "codex" && !row.codex_session_id && !row.session_id && row.log_path) {
      std::string stem = std::filesystem::path(*row.log_path).stem().string();
      if (stem.rfind("rollout-", 0) == 0) {
        std::string id = codex_store::rollout_session_id(stem);
        // A result equal to the whole stem means no id was extracted, so it can't count as a
        // match.
        match = id != stem && id == s;
      }
    }
    if (!match) continue;
    // A second match ends the search at once. The index 0 returned with it is only a filler.
    if (out.kind == BackfillMatch::Kind::one) return {BackfillMatch::Kind::ambiguous, 0};
    out = {BackfillMatch::Kind::one, i};
  }
  return out;
}

}  // namespace

BackfillMatch find_uuid_backfill_row(const std::vector<state::RegistryEntry>& rows, std::string_view s) {
  return backfill_match(rows, s);
}

BackfillMatch find_uuid_backfill_row(const std::vector<const state::RegistryEntry*>& rows, std::string_view s) {
  return backfill_match(rows, s);
}

}  // namespace jiv::daemon::report
