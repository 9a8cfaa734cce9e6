/*
 * Validates the fields of a session and keeps the `sessions` array inside a node's JSON row up to
 * date. session_row turns raw arguments into a normalised row, session_append merges that row into
 * the node or adds it, and session_remove_open takes out a session that has not ended. Timestamps
 * pass through canonical_stamp in both building and removal, so they can be compared as plain
 * text. The changes are made to the caller's Rows in memory.
 */
#include "graph/keeper/graph_keeper.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "registry/identity/identity.h"

namespace jiv::graph_keeper {

namespace {

StoreError refuse(std::string text) { return StoreError::message_of(std::move(text)); }

// A required text, trimmed; refused empty or over 200 bytes.
Result<std::string, StoreError> bounded(std::string_view name, std::string_view value) {
  auto t = text::trim(value, text::Blanks::Unicode);
  if (t.empty()) return Err(refuse(fmt::format("{} must be a non-empty string", name)));
  if (t.size() > 200) return Err(refuse(fmt::format("{} exceeds {} chars", name, 200)));
  return std::string(t);
}

}  // namespace

// Trims the stamp, parses it, insists on a zero offset and writes it back in one form at whole
// seconds. The field name serves the error texts, which quote the stamp as it was given.
Result<std::string, StoreError> canonical_stamp(std::string_view field, std::string_view stamp) {
  std::string t(text::trim(stamp, text::Blanks::Unicode));
  std::string z;
  // Spells Z as an offset, so "10:00:00Z" becomes "10:00:00+00:00" and the offset test below has
  // one form to look at.
  for (char c : t) z += c == 'Z' ? std::string("+00:00") : std::string(1, c);
  auto when = time_text::parse_rfc3339(z);
  if (!when)
    return Err(refuse(fmt::format("{} must be an ISO-8601 timestamp, got {}", field, graph_store::debug_quote(stamp))));
  // Looks at the last six characters of the text: "+02:00" is refused although it names a valid
  // instant, and "-00:00" passes as zero.
  bool zero = z.size() >= 6 && (z.substr(z.size() - 6) == "+00:00" || z.substr(z.size() - 6) == "-00:00");
  if (!zero)
    return Err(refuse(
        fmt::format("{} must be a UTC timestamp (offset +00:00 / Z), got {}", field, graph_store::debug_quote(stamp))));
  return time_text::rfc3339_seconds(*when);
}

// Errors from here name `started_at`, whichever stamp the caller passes.
Result<std::string, StoreError> stamp_utc(std::string_view stamp) { return canonical_stamp("started_at", stamp); }

// Checks the arguments in turn and returns the first error. Absent optional fields are left out of
// the row, except observed_model, which is written as null; session_append relies on the missing
// keys to see what there is to fill in.
Result<Json, StoreError> session_row(std::string_view phase, std::string_view harness, std::string_view session_id,
                                     std::optional<std::string_view> effort, std::optional<std::string_view> started_at,
                                     std::optional<std::string_view> ended_at, std::optional<Json> observed_model,
                                     const std::optional<Json>& merge_grant) {
  // The phase is compared untrimmed and must match exactly. The error text spells the phases out
  // by hand, so a change to kPhases needs the same change there.
  bool known = false;
  for (auto p : kPhases) known = known || p == phase;
  if (!known)
    return Err(
        refuse(fmt::format("invalid phase {}; expected one of [\"think\", \"blueprint\", \"execute\", "
                           "\"review\", \"ship\"]",
                           graph_store::debug_quote(phase))));
  JIV_ASSIGN_OR_RETURN(auto h, bounded("harness", harness));
  JIV_ASSIGN_OR_RETURN(auto sid, bounded("session_id", session_id));
  // Applies when the id itself reveals a harness. A mismatch is refused for the three harness
  // names listed here; another name is accepted with such an id.
  if (auto minted_by = identity::harness_of_session_id(sid)) {
    if (*minted_by != h && (h == "codex" || h == "claude" || h == "opencode"))
      return Err(refuse(fmt::format("session_id {} is a {} id; refusing harness {}", sid, *minted_by, h)));
  }
  std::optional<std::string> eff;
  if (effort) {
    auto t = text::trim(*effort, text::Blanks::Unicode);
    if (t.empty()) return Err(refuse("effort must be a non-empty string when provided"));
    if (t.size() > 200) return Err(refuse(fmt::format("effort exceeds {} chars", 200)));
    eff = std::string(t);
  }
  std::optional<std::string> start, end;
  if (started_at) {
    JIV_ASSIGN_OR_RETURN(start, canonical_stamp("started_at", *started_at));
  }
  if (ended_at) {
    JIV_ASSIGN_OR_RETURN(end, canonical_stamp("ended_at", *ended_at));
  }
  std::optional<Json> grant;
  if (merge_grant) {
    if (!merge_grant->is_object()) return Err(refuse("merge_grant must be a mapping when provided"));
    // Unknown keys are gathered first, so one error lists them all.
    std::vector<std::string> unknown;
    for (auto it = merge_grant->begin(); it != merge_grant->end(); ++it) {
      const auto& k = it.key();
      if (k != "approved" && k != "source" && k != "recorded_by" && k != "recorded_at") unknown.push_back(k);
    }
    if (!unknown.empty()) {
      std::string list;
      for (size_t i = 0; i < unknown.size(); ++i) list += (i ? ", " : "") + graph_store::debug_quote(unknown[i]);
      return Err(refuse(fmt::format("merge_grant carries unknown keys: [{}]", list)));
    }
    auto approved = merge_grant->find("approved");
    if (approved == merge_grant->end() || !approved->is_boolean())
      return Err(refuse("merge_grant.approved must be a boolean"));
    // The grant is rebuilt field by field, so the stored copy holds trimmed texts and a normalised
    // stamp. All four keys are required once a grant is given.
    Json g = Json::object();
    g["approved"] = *approved;
    for (const char* k : {"source", "recorded_by"}) {
      auto v = graph_store::s_str(*merge_grant, k);
      // A key without a string value becomes an empty view and shares the error for blank text.
      auto t = v ? text::trim(*v, text::Blanks::Unicode) : std::string_view();
      if (t.empty()) return Err(refuse(fmt::format("merge_grant.{} must be a non-empty string", k)));
      if (t.size() > 200) return Err(refuse(fmt::format("merge_grant.{} exceeds {} chars", k, 200)));
      g[k] = std::string(t);
    }
    auto at = graph_store::s_str(*merge_grant, "recorded_at");
    if (!at || text::trim(*at, text::Blanks::Unicode).empty())
      return Err(refuse("merge_grant.recorded_at must be a non-empty string"));
    JIV_ASSIGN_OR_RETURN(g["recorded_at"], canonical_stamp("merge_grant.recorded_at", *at));
    grant = std::move(g);
  }
  Json row = Json::object();
  row["phase"] = std::string(phase);
  row["harness"] = h;
  row["session_id"] = sid;
  if (eff) row["effort"] = *eff;
  if (start) row["started_at"] = *start;
  if (end) row["ended_at"] = *end;
  row["observed_model"] = observed_model ? std::move(*observed_model) : Json(nullptr);
  if (grant) row["merge_grant"] = std::move(*grant);
  return row;
}

namespace {

// A missing model and an explicit null compare as equal.
Json model_of(const Json& v) {
  auto it = v.find("model");
  return it == v.end() ? Json(nullptr) : *it;
}

std::optional<std::string> kind_of(const Json& v) { return graph_store::s_str(v, "kind"); }

// The merged observed model of a row already stored (E) and a new one (N).
Json merge_observed(const Json& e, const Json& n) {
  // A null on either side yields the other. After that, a new value whose kind is not "observed"
  // cannot displace the stored one, while a stored value of some other kind gives way to a new
  // observation.
  if (n.is_null()) return e;
  if (e.is_null()) return n;
  if (kind_of(n) != std::optional<std::string>("observed")) return e;
  auto ek = kind_of(e);
  if (ek != std::optional<std::string>("observed") && ek != std::optional<std::string>("observed-multiple")) return n;
  Json merged = n;
  Json prior = Json::array();
  if (auto it = e.find("prior_models"); it != e.end() && it->is_array()) prior = *it;
  Json em = model_of(e), nm = model_of(n);
  // Seeing the same model again keeps the stored kind, so "observed-multiple" does not fall back
  // to "observed". The stored prior list replaces whatever list the new value carried.
  if (em == nm) {
    merged["kind"] = *ek;
    if (prior.empty())
      merged.erase("prior_models");
    else
      merged["prior_models"] = prior;
  } else {
    // The newest model becomes current and the previous one joins the priors once. Stored A then B
    // gives model B with priors [A]; C gives [A, B]; A again gives model A with [A, B, C].
    bool seen = false;
    for (const auto& p : prior) seen = seen || p == em;
    if (!em.is_null() && !seen) prior.push_back(em);
    merged["kind"] = "observed-multiple";
    merged["prior_models"] = prior;
  }
  return merged;
}

}  // namespace

// Returns whether the node was found and whether a row was added. Phase and session_id together
// identify a session; harness is not compared, so a repeat with another harness merges into the
// stored row.
std::pair<bool, bool> session_append(Rows& rows, std::string_view node_id, Json row) {
  Json* node = graph_store::find_row(rows, node_id);
  if (!node) return {false, false};
  std::string phase = graph_store::s_str(row, "phase").value_or("");
  std::string sid = graph_store::s_str(row, "session_id").value_or("");
  auto it = node->find("sessions");
  // A missing or non-array value is replaced by an empty array, after which `it` is no longer used
  // and the array is looked up afresh.
  if (it == node->end() || !it->is_array()) (*node)["sessions"] = Json::array();
  Json& sessions = (*node)["sessions"];
  for (auto& existing : sessions) {
    if (graph_store::s_str(existing, "phase") != std::optional<std::string>(phase) ||
        graph_store::s_str(existing, "session_id") != std::optional<std::string>(sid))
      continue;
    // Fills gaps without overwriting: a key already present keeps its value, even null, so a
    // second ended_at has no effect.
    for (const char* k : {"ended_at", "started_at", "effort", "merge_grant"}) {
      auto nv = row.find(k);
      if (nv != row.end() && !nv->is_null() && !existing.contains(k)) existing[k] = *nv;
    }
    Json n = row.contains("observed_model") ? row["observed_model"] : Json(nullptr);
    Json e = existing.contains("observed_model") ? existing["observed_model"] : Json(nullptr);
    Json merged = merge_observed(e, n);
    if (merged != e || !existing.contains("observed_model")) {
      // When both sides are null and the stored row has no such key, the key stays absent, which
      // keeps a repeated append from altering the row.
      if (!(merged.is_null() && !existing.contains("observed_model"))) existing["observed_model"] = std::move(merged);
    }
    return {true, false};
  }
  sessions.push_back(std::move(row));
  return {true, true};
}

// Returns whether the node was found and whether anything was removed. Unlike session_append it
// also compares harness and start time, so a similar session begun at another moment stays.
Result<std::pair<bool, bool>, StoreError> session_remove_open(Rows& rows, std::string_view node_id,
                                                              std::string_view phase, std::string_view harness,
                                                              std::string_view session_id,
                                                              std::string_view started_at) {
  Json* node = graph_store::find_row(rows, node_id);
  if (!node) return std::make_pair(false, false);
  // Normalises the stamp to the form session_row stores, since the match below compares text. An
  // unknown node has already returned by now, so its stamp is not checked.
  JIV_ASSIGN_OR_RETURN(std::string stamp, stamp_utc(started_at));
  auto it = node->find("sessions");
  if (it == node->end() || !it->is_array()) return std::make_pair(true, false);
  Json kept = Json::array();
  bool removed = false;
  for (auto& s : *it) {
    // Open means that the `ended_at` key is absent; a row holding that key with null does not
    // match. If several rows match, all of them are removed.
    bool match = graph_store::s_str(s, "phase") == std::optional<std::string>(phase) &&
                 graph_store::s_str(s, "harness") == std::optional<std::string>(harness) &&
                 graph_store::s_str(s, "session_id") == std::optional<std::string>(session_id) && s.is_object() &&
                 !s.contains("ended_at") && graph_store::s_str(s, "started_at") == std::optional<std::string>(stamp);
    if (match)
      removed = true;
    else
      kept.push_back(s);
  }
  // With no match the node's array is left untouched and the filtered copy is discarded.
  if (!removed) return std::make_pair(true, false);
  (*node)["sessions"] = std::move(kept);
  return std::make_pair(true, true);
}

}  // namespace jiv::graph_keeper
