/*
 * Turns stored decision spans into a pushback score for one session: the share of its routes that
 * a later correction overturned. `reading` resolves the session and the project's journal, queries
 * the `decision_span` events and hands their raw lines to `fold`, which does the counting. `fold`
 * makes a single pass and remembers the span ids of the session's routes as it goes, so the
 * envelopes must arrive in store order. Sessions are compared by canonical handle, not by full id.
 */
#include "checkin/readers/pushback.h"

#include <system_error>

#include "claims/store/holder_identity.h"
#include "checkin/records/members.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "plans/law_match/law_match.h"
#include "registry/identity/identity.h"

namespace jiv::lead_pushback {

using lead_checkin::member_of;
using lead_checkin::text_member;

namespace {

// `handle` must already be canonical, since only the span's side is converted here. A span without
// a trace, or without a text member `key`, belongs to nobody and gives false.
bool own(const Json& data, std::string_view key, const std::string& handle) {
  const Json* trace = member_of(data, "trace");
  const std::string* session = trace != nullptr ? text_member(*trace, key) : nullptr;
  return session != nullptr && identity::canonical_handle(*session) == handle;
}

}  // namespace

Json fold(const std::vector<std::string>& envelopes, std::string_view session_id) {
  const std::string handle = identity::canonical_handle(session_id);
  std::uint64_t asks = 0, routes = 0, answered_self = 0, escalated = 0, overturned = 0;
  std::vector<std::string> route_ids;
  for (const auto& text : envelopes) {
    auto envelope = json_text::parse(text);
    if (!envelope) continue;
    const std::string* type = text_member(*envelope, "type");
    const Json* d = member_of(*envelope, "data");
    if (type == nullptr || *type != "decision_span" || d == nullptr) continue;
    const std::string* kind = text_member(*d, "span_kind");
    if (kind == nullptr) continue;
    if (*kind == "ask") {
      if (own(*d, "recipient_session", handle)) ++asks;
    } else if (*kind == "route") {
      // Another session's route leaves before its span id is stored, so a correction of it later
      // finds no match.
      if (!own(*d, "actor_session", handle)) continue;
      const Json* trace = member_of(*d, "trace");
      const std::string* span = trace != nullptr ? text_member(*trace, "span_id") : nullptr;
      // A route without a span id still takes an entry, as an empty string, which a correction
      // with an empty `overturns` matches.
      route_ids.push_back(span != nullptr ? *span : std::string());
      ++routes;
      // A route with another value, or with none, raises `routes` but neither of the two split
      // counts.
      if (const std::string* route = text_member(*d, "route")) {
        if (*route == "escalate") ++escalated;
        if (*route == "self") ++answered_self;
      }
    } else if (*kind == "correction") {
      const std::string* overturns = text_member(*d, "overturns");
      if (overturns != nullptr && std::find(route_ids.begin(), route_ids.end(), *overturns) != route_ids.end())
        ++overturned;
    }
  }
  Json out = Json::object();
  out["session"] = handle;
  out["asks"] = asks;
  out["routes"] = routes;
  out["answered_self"] = answered_self;
  out["escalated"] = escalated;
  out["overturned"] = overturned;
  // Without routes the score is null, which avoids dividing by zero and keeps "no data" apart from
  // 0.0. One overturned route of four gives 0.25.
  out["score"] = routes > 0 ? Json(static_cast<double>(overturned) / static_cast<double>(routes)) : Json(nullptr);
  return out;
}

lead_checkin::ValueOrError reading() {
  const auto id = claims::resolve_identity();
  if (!id.session_id) return std::string("no session id; cannot attribute pushback spans");
  const auto journal = law_match::project_events_journal();
  std::optional<std::filesystem::path> store;
  if (journal)
    if (auto path = event_store::try_store_path(*journal)) store = std::move(*path);
  std::error_code ec;
  // A project without a journal or store file is a normal state and yields zero counts, not an
  // error. Past this line `*journal` is set, because `store` is filled only from a journal. The
  // `ec` overload returns false on a failed check where the other would throw.
  if (!store || !std::filesystem::exists(*store, ec)) return fold({}, *id.session_id);
  auto rows = event_store::query_events(*journal, event_store::EventQuery::of_types({"decision_span"}));
  if (!rows) return rows.error().message();
  std::vector<std::string> envelopes;
  envelopes.reserve(rows->size());
  for (auto& row : *rows) envelopes.push_back(std::move(row.line));
  return fold(envelopes, *id.session_id);
}

}  // namespace jiv::lead_pushback
