/*
 * Judges what an agent's session is doing from its transcript or store, the age of its last
 * activity and liveness probes of its registry row. `resolve_fields_with` carries the path: it
 * resolves the handle, gets a summary through the shared cursor cache, asks for a falsifier, then
 * derives state and reachability, which `payload` lays out as JSON. The falsifier bears on
 * reachability alone, so a session whose process is gone can still show `working`. `warm_row`
 * fills the same cache beforehand, so that a caller with `warm_gate` set gets past the `warming`
 * answer.
 */
#include "session/truth/truth_payload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/probes.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_sessions.h"
#include "os/process_proof/process_proof.h"
#include "session/truth/cursor.h"
#include "session/truth/model_observation.h"
#include "spawn/gate/lanes.h"

namespace jiv::session_truth {

namespace fs = std::filesystem;

namespace {

// Compared strictly: a session silent for exactly 7200 s is not yet old.
constexpr double kOldAfterS = 7200;
constexpr int64_t kStaleAfterS = 1200;
// Serves two distances, from the last dated record and from the last turn that is not a peer's; at
// 40 records or more, either one is too far back to speak for the end of the transcript.
constexpr uint64_t kUndatedRecords = 40;

Json opt(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json payload(const std::string& handle, TruthFields f) {
  // A pass answers a payload per row: the members go in once each, in their
  // order, without a search of the members already there for every key.
  Json out = Json::object();
  auto& members = json_text::members(out);
  members.reserve(15);
  members.emplace_back("handle", handle);
  members.emplace_back("state", std::move(f.state));
  members.emplace_back("reason", std::move(f.reason));
  members.emplace_back("last_activity_age_s", std::move(f.age));
  members.emplace_back("last_event_at", std::move(f.event_at));
  members.emplace_back("last_activity_basis", std::move(f.basis));
  members.emplace_back("last_message", std::move(f.message));
  members.emplace_back("provider_refusal", std::move(f.refusal));
  members.emplace_back("session_id", std::move(f.session_id));
  members.emplace_back("observed_model", std::move(f.model));
  members.emplace_back("harness_title", std::move(f.title));
  members.emplace_back("suggestions", Json::array());
  // Two bases go out: this `basis` explains `reachability`, while `last_activity_basis` above
  // tells where the age came from.
  members.emplace_back("reachability", std::move(f.reach.first));
  members.emplace_back("basis", std::move(f.reach.second));
  members.emplace_back("falsifier_error", nullptr);
  return out;
}

// Converting a NaN or an out-of-range double to an integer is undefined, so both are settled
// before the cast. The limit itself rounds up to 2^63 as a double, which is why the test is `>=`.
int64_t whole_seconds(double age) {
  if (std::isnan(age)) return 0;
  if (age >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(age);
}

// Fractions are cut towards zero, so 12.9 is written as second 12. A time that is not finite or
// lies out of range becomes null rather than an error.
Json event_at(double at) {
  if (!std::isfinite(at) || std::abs(at) > 253402300799.0) return nullptr;  // past year 9999
  const auto t = time_text::Clock::time_point(std::chrono::seconds(static_cast<int64_t>(std::trunc(at))));
  return time_text::rfc3339_seconds(t);
}

// Made for every row of every probe: put together by appends rather than formatted.
std::string verdict_key(const RegistryEntry& row) {
  // A row named `a` without a pid, on pane 3 of mux session `s`, gives `a|-|<status>|s#3`. A
  // change of pid, status or pane changes the key, so the old verdict is not reused for the new
  // situation.
  std::string key;
  key.reserve(row.name.size() + (row.mux ? row.mux->session.size() : 0) + 40);
  key += row.name;
  key += '|';
  key += row.pid ? std::to_string(*row.pid) : "-";
  key += '|';
  key += status_word(row.status);
  key += '|';
  if (row.mux) {
    key += row.mux->session;
    key += '#';
    key += std::to_string(row.mux->pane_id);
  } else {
    key += '-';
  }
  return key;
}

}  // namespace

Json truth_payload(const std::string& handle, TruthFields fields) { return payload(handle, std::move(fields)); }

// Built once, on first use, and then shared. The initialisers are positional, so they must stay in
// the order in which `Liveness` declares its fields.
const Liveness& Liveness::system() {
  static const Liveness probes{
      [](const std::string& session, uint64_t pane) {
        switch (spawn_gate_lanes::mux_pane_alive(session, pane)) {
          case spawn_gate_lanes::PaneLiveness::Alive: return Pane::Alive;
          case spawn_gate_lanes::PaneLiveness::Gone: return Pane::Gone;
          // An answer that is neither alive nor gone stays unknown, and `registry_falsifier` does
          // not hold it against the row.
          default: return Pane::Unknown;
        }
      },
      [](uint32_t pid) {
        switch (claims::probe_pid(pid).kind) {
          case claims::PidProbe::Kind::Alive: return Pid::Alive;
          case claims::PidProbe::Kind::AccessDenied: return Pid::AccessDenied;
          // Unlike the pane probe, this one counts every other kind of answer as gone.
          default: return Pid::Gone;
        }
      },
      [](uint32_t pid) { return process_proof::process_start_time(pid); },
      [](uint64_t recorded, uint64_t live) { return process_proof::same_start_time(recorded, live); },
      [](const std::string& session_id) {
        const auto dirs = claude_ask::ClaudeHome::from_env().sessions_dirs();
        auto answer = claude_sessions::session_record_holder(
            dirs, session_id, [](int64_t pid) { return claims::process_create_time_ms(pid); });
        // A holder counts only when the answer also names its pid; other answers leave the
        // falsifier standing.
        const auto* held = std::get_if<claude_sessions::HolderAnswer::Held>(&answer.v);
        return held != nullptr && held->pid.has_value();
      }};
  return probes;
}

TruthFields unknown_fields(const std::string& reason, const std::optional<std::string>& session_id,
                           const std::optional<Json>& observed_model, const std::optional<std::string>& falsifier) {
  Json model = observed_model ? *observed_model : Json{{"kind", "no-transcript"}};
  // Classified before `model` is moved into the result below. With the state `unknown` this gives
  // `no-evidence`, unless a falsifier makes it `unreachable`.
  auto reach = classify_reachability("unknown", false, 0, falsifier, std::nullopt, model);
  return TruthFields{"unknown", reason,  nullptr, nullptr,         nullptr,         nullptr, nullptr, opt(session_id),
                     std::move(model), nullptr, std::move(reach)};
}

TruthFields warming_fields(const std::string& session_id) {
  // The reachability pair is written out here because `classify_reachability` would answer
  // `silent` for a state of `warming`, hiding that a retry will help.
  return TruthFields{"warming", "warming", nullptr, nullptr, "warming", nullptr, nullptr, session_id,
                     Json{{"kind", "unreadable"}, {"reason", "truth warming; retry"}}, nullptr, {"unknown", "warming"}};
}

Json unknown_payload(const std::string& handle, const std::string& reason, const std::optional<std::string>& session_id,
                     const std::optional<Json>& observed_model, const std::optional<std::string>& falsifier) {
  return payload(handle, unknown_fields(reason, session_id, observed_model, falsifier));
}

Json warming_payload(const std::string& handle, const std::string& session_id) {
  return payload(handle, warming_fields(session_id));
}

// The tests run from strongest to weakest and the first match decides. A falsifier beats whatever
// the transcript says, and `reachable` is left only for a live-looking state with no objection
// against it.
std::pair<std::string, std::string> classify_reachability(const std::optional<std::string>& state, bool measured,
                                                          int64_t age_s, const std::optional<std::string>& falsifier,
                                                          const std::optional<std::string>& basis,
                                                          const Json& observed_model) {
  if (falsifier) return {"unreachable", *falsifier};
  if (!state || *state == "unknown") return {"unknown", "no-evidence"};
  // States such as `done` and `stalled` end here, however recent their last activity is.
  if (*state != "working" && *state != "watching" && *state != "your-move") return {"unknown", "silent"};
  if (basis && *basis == "mtime") return {"unknown", "mtime-only"};
  // `contains` comes first because the const `operator[]` must not be used with a missing key.
  const Json* kind = observed_model.is_object() && observed_model.contains("kind") ? &observed_model["kind"] : nullptr;
  if (kind && *kind == "no-model-yet") return {"unknown", "no-inference"};
  if (kind && *kind == "observed") {
    auto samples = observed_model.find("samples");
    // The type is checked before `get`, which would throw on a string, for example.
    if (samples != observed_model.end() && samples->is_number_integer() && samples->get<int64_t>() == 0) {
      return {"unknown", "no-inference"};
    }
  }
  // An age of 1200 s still passes and 1201 s is stale. An unmeasured age arrives as 0 and is not
  // judged.
  if (measured && age_s > kStaleAfterS) return {"unknown", "stale-transcript"};
  return {"reachable", "transcript"};
}

// Looks for proof that the row's agent is gone; none means only that no such proof was found. A
// usable pane settles the matter alone, then come the process and the recorded exit, and a live
// Claude holder can overrule those last two.
std::optional<std::string> registry_falsifier(const RegistryEntry& row, const Liveness& probes) {
  // A blank mux session or pane 0 does not name a pane, so such a row falls through to its
  // process.
  if (row.mux && !text::trim(row.mux->session).empty() && row.mux->pane_id != 0) {
    if (probes.pane(row.mux->session, row.mux->pane_id) == Liveness::Pane::Gone) return "pane-gone";
    // Returns for an unknown pane too, so the pid and a recorded exit are not consulted for a row
    // with a usable pane.
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (row.pid) {
    // Pids 0 and 1 count as gone without a probe.
    bool gone = *row.pid < 2;
    if (!gone) {
      switch (probes.pid(*row.pid)) {
        case Liveness::Pid::Gone: gone = true; break;
        // A refused probe still shows that the process exists, so it is not gone.
        case Liveness::Pid::AccessDenied: break;
        case Liveness::Pid::Alive:
          if (row.pid_start_time) {
            // Start times read twice can differ by a tick; only the shared tolerance tells reuse from jitter.
            auto live = probes.start_time(*row.pid);
            // The pid may have passed to another process, which a different start time reveals. If
            // the live start time cannot be read, the process keeps the benefit of the doubt.
            gone = live && !probes.same_start(*row.pid_start_time, *live);
          }
          break;
      }
    }
    if (gone) out = "process-gone";
  }
  if (!out && row.status == AgentStatus::Exited) out = "exit-recorded";
  // The session may live on in another process than the recorded one, so a holder clears
  // `process-gone` and `exit-recorded`.
  if (out && row.harness == "claude" && row.harness_session_id && probes.claude_holder_alive(*row.harness_session_id)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> row_falsifier(const RegistryEntry& row, CursorAccess& cursors, const Liveness& probes) {
  const std::string key = verdict_key(row);
  // The outer optional tells whether the cache has an entry and the inner one is the verdict, so
  // "no falsifier" is remembered as well.
  if (auto cached = cursors.with([&](TruthCursors& c) { return c.cached_verdict(key); })) return *cached;
  // Probes run between the two `with` calls rather than inside one, so slow probes do not keep the
  // cursors occupied.
  auto verdict = registry_falsifier(row, probes);
  cursors.with([&](TruthCursors& c) { c.cache_verdict(key, verdict); });
  return verdict;
}

std::optional<TailSummary> read_summary(const fs::path& path, const TranscriptFold& fold, CursorAccess& cursors) {
  auto cached = cursors.with([&](TruthCursors& c) { return c.read_cached(path, fold); });
  if (!cached) return std::nullopt;
  if (cached->kind == Cached::Kind::Summary) return cached->summary;
  // Reached when the cache has no summary to give. The file is read outside `with`, and only the
  // finished result is put in.
  auto rebuilt = rebuild_file(path, fold);
  if (!rebuilt) return std::nullopt;
  return cursors.with([&](TruthCursors& c) { return c.insert_rebuilt(path, *rebuilt); });
}

TruthFields resolve_fields_with(std::span<const RegistryEntry> rows, const std::string& handle, const Stores& stores,
                                double now, CursorAccess& cursors, bool warm_gate, const Liveness& probes) {
  // The steps depend on each other: the handle gives the session, the session its transcript, and
  // the summary the age and the turn that decide the state. Failures along the way return early
  // with `unknown` or `warming` fields.
  auto session = resolve_handle(rows, handle, stores, cursors);
  if (!session) return unknown_fields("not-found");
  const auto transcript = transcript_for(*session, stores, cursors);
  const bool file_backed = session->harness == "claude" || session->harness == "codex";

  std::optional<TailSummary> summary;
  if (file_backed && transcript) {
    // Asks only whether a cursor exists, and answers before the transcript is read or the row is
    // probed.
    if (warm_gate && !cursors.with([&](TruthCursors& c) { return c.has_cursor(*transcript); })) {
      return warming_fields(session->session_id);
    }
    summary = read_summary(*transcript, session->harness == "claude" ? claude_fold() : codex_fold(), cursors);
  } else if (session->harness == "opencode") {
    // `warm_row` must build this key in the same way, or the gate would not find what it stored.
    const std::string key = "opencode:" + session->session_id;
    if (warm_gate && !cursors.with([&](TruthCursors& c) { return c.has_store(key); })) {
      return warming_fields(session->session_id);
    }
    summary = opencode_summary(cursors, stores, session->session_id, key);
  }

  // Worked out before the check for records, so that a session without a usable summary can still
  // be reported as `unreachable`.
  const auto falsifier = session->row ? row_falsifier(*session->row, cursors, probes) : std::nullopt;
  const Json model = observed_model(session->harness, transcript, summary);
  // A summary without records still counts if it has a boundary, whose time can then date the
  // session.
  if (!summary || (summary->records == 0 && !summary->boundary_at)) {
    return unknown_fields("no-records", session->session_id, model, falsifier);
  }

  std::optional<double> at;
  std::optional<std::string> basis;
  // With 39 records since the last stamp that stamp still dates the session; with 40 the age comes
  // from `age_fallback`, as it does for sessions that are not file-backed.
  if (file_backed && summary->last_at && summary->records_since_stamp < kUndatedRecords) {
    at = summary->last_at;
    basis = "last-entry";
  } else if (file_backed && summary->records == 0 && summary->boundary_at) {
    at = summary->boundary_at;
    basis = "last-entry";
  } else if (auto fallback = age_fallback(*session, transcript)) {
    at = fallback->first;
    basis = fallback->second;
  }
  const bool measured = at.has_value();
  // A time ahead of `now` gives age 0 rather than a negative one. Without any time the age is also
  // 0, so `measured` has to travel with it.
  const double age = measured ? std::max(now - *at, 0.0) : 0.0;
  const int64_t age_s = whole_seconds(age);
  const bool old = measured && age > kOldAfterS;

  const TurnFacts* turn = nullptr;
  // A turn that is not a peer's is preferred even when peer turns follow it, until 40 records have
  // passed; then the last turn of any kind is used. With neither, age alone decides the state.
  if (summary->last_non_peer_turn && summary->records_since_non_peer < kUndatedRecords) {
    turn = &*summary->last_non_peer_turn;
  } else if (summary->last_turn) {
    turn = &*summary->last_turn;
  }
  // This default holds for user turns and for plain assistant turns. After 7201 s without activity
  // it is `stalled`, while an unmeasured age leaves it `working`.
  std::string state = old ? "stalled" : "working";
  if (turn && turn->role == "assistant") {
    switch (turn->signal) {
      case Signal::Watching: state = old ? "stalled" : "watching"; break;
      // A promise stays `done` and an API error `stalled` at any age, whereas watching and
      // your-move give way to `stalled` once old.
      case Signal::Promise: state = "done"; break;
      case Signal::ApiError: state = "stalled"; break;
      case Signal::YourMove: state = old ? "stalled" : "your-move"; break;
      case Signal::Plain: break;
    }
  }
  const bool promised = state == "done";
  Json reason = nullptr;
  // Tests the turn's own error flag as well, since age alone can also lead to `stalled` and then
  // gives no reason.
  if (state == "stalled" && turn && turn->role == "assistant" && turn->api_error) reason = "api-error-tail";
  const Json refusal = turn && !promised ? opt(turn->failure) : Json(nullptr);

  // Must run before `state` is moved into the result.
  auto reach = classify_reachability(state, measured, age_s, falsifier, basis, model);
  return TruthFields{std::move(state),
                     std::move(reason),
                     measured ? Json(age_s) : Json(nullptr),
                     measured ? event_at(*at) : Json(nullptr),
                     opt(basis),
                     opt(summary->last_text),
                     refusal,
                     session->session_id,
                     model,
                     opt(summary->title),
                     std::move(reach)};
}

Json resolve_payload_with(std::span<const RegistryEntry> rows, const std::string& handle, const Stores& stores,
                          double now, CursorAccess& cursors, bool warm_gate, const Liveness& probes) {
  return payload(handle, resolve_fields_with(rows, handle, stores, now, cursors, warm_gate, probes));
}

}  // namespace jiv::session_truth

namespace jiv::session_truth {

bool warm_row(const RegistryEntry& row, const Stores& stores, CursorAccess& cursors) {
  const TruthSession session = session_from_row(row);
  // Gives the summary the same `opencode:` key that `resolve_fields_with` looks up; the summary
  // itself is not needed here.
  if (session.harness == "opencode") {
    opencode_summary(cursors, stores, session.session_id, "opencode:" + session.session_id);
    return true;
  }
  if (session.harness != "claude" && session.harness != "codex") return false;
  const auto path = transcript_for(session, stores, cursors);
  if (!path) return false;
  // An existing cursor is enough, whatever its age: bringing it up to date is left to the later
  // read through `read_cached`.
  if (cursors.with([&](TruthCursors& c) { return c.has_cursor(*path); })) return true;
  auto rebuilt = rebuild_file(*path, session.harness == "codex" ? codex_fold() : claude_fold());
  // An unreadable transcript leaves no cursor behind, so a gated caller keeps getting `warming`
  // for it.
  if (!rebuilt) return false;
  cursors.with([&](TruthCursors& c) { c.insert_rebuilt(*path, *rebuilt); });
  return true;
}

}  // namespace jiv::session_truth
