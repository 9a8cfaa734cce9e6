/*
 * Decides whether a stored merge grant still authorizes a pull request. verdict_for_pr judges from
 * rows and callbacks alone: it finds the one node carrying the PR, checks the shape of its grants,
 * takes the newest, and then weighs the operator's presence, the node's claim and the live
 * settings, in that order. The first step that fails ends it with a state and a reason. verdict_op
 * supplies the real callbacks and then lets the node's bound manifest lower a granted verdict,
 * never raise one. head_grant_status stands apart and judges a decisions payload.
 */
#include "merge/grants/grant_verdict.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_settings.h"
#include "feed/operator_witness/operator_witness.h"
#include "graph/api/typed_api.h"
#include "graph/keeper/graph_keeper_links.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "loopcheck/engine/coverage_status.h"
#include "merge/authority/authority.h"
#include "merge/grants/bound_manifest.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::merge_grant {

using json_text::Json;

namespace {

// A grant must have exactly these keys; a missing one and an extra one are both malformed. Missing
// keys are reported in this order.
constexpr const char* kGrantKeys[] = {"approved", "recorded_at", "recorded_by", "source"};

// ["a", "b"]: each text in double quotes, separated by a comma and a blank.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::string text_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True for a missing key, a value that is not text, and a text of blanks alone.
bool blank(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || !it->is_string() || text::trim(it->get_ref<const std::string&>()).empty();
}

// A grant's source names the operator when it reads "operator", alone or
// followed by a qualifier ("operator:jo", "operator-cli").
bool names_operator(std::string_view source) {
  // Case and outer blanks are ignored. A ninth character must not be a letter or digit, so
  // "Operator:jo" matches and "operators" does not.
  std::string s(text::trim(source));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!s.starts_with("operator")) return false;
  return s.size() == 8 || !std::isalnum(static_cast<unsigned char>(s[8]));
}

std::string_view claim_word(claims::ClaimState s) { return claims::state_name(s); }

// What a caller leaves out stays nullopt and appears as null in the answer.
Verdict make(std::string state, std::string reason, std::optional<std::string> node = std::nullopt,
             std::optional<std::string> claim = std::nullopt, std::optional<Json> grant = std::nullopt) {
  return {std::move(state), std::move(reason), std::move(node), std::move(claim), std::move(grant)};
}

}  // namespace

LiveConfig live_config(const std::filesystem::path& root) {
  LiveConfig c;
  c.enabled = agents_config::auto_merge_enabled(root);
  c.grant_dispatches = agents_config::auto_merge_grant_dispatches(root);
  c.posture_floor_block_reason = agents_config::automerge_posture_floor_block_reason(root);
  return c;
}

// Accepts only the 20-character form such as "2025-01-02T03:04:05Z", with no fraction and no
// offset. Stamps of this one shape sort as text in time order, which verdict_for_pr relies on to
// find the newest. The length is tested first because the positions after it are read without a
// bounds check.
bool is_canonical_stamp(std::string_view t) {
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (t[i] < '0' || t[i] > '9') return false;
  // Digits in the right places can still be no real time, so the parser has the last word.
  return time_text::parse_rfc3339_unix(t).has_value();
}

// Returns the first problem found, or nothing for a well-formed grant. The order matters: at()
// throws on a missing key, so the values may be checked only after the mapping and its keys are
// confirmed. verdict_for_pr relies on this too when it reads approved and recorded_at without
// asking again.
std::optional<std::string> malformed_grant_reason(const Json& grant) {
  if (!grant.is_object()) return "merge_grant is not a mapping";
  std::vector<std::string> unknown, missing;
  for (auto it = grant.begin(); it != grant.end(); ++it)
    if (std::find(std::begin(kGrantKeys), std::end(kGrantKeys), it.key()) == std::end(kGrantKeys))
      unknown.push_back(it.key());
  // Sorted so that the message does not depend on the order of the keys in the grant.
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) return "merge_grant carries unknown keys: " + quoted_list(unknown);
  for (const char* key : kGrantKeys)
    if (!grant.contains(key)) missing.push_back(key);
  if (!missing.empty()) return "merge_grant is missing keys: " + quoted_list(missing);
  if (!grant.at("approved").is_boolean()) return "merge_grant.approved is not a boolean";
  for (const char* key : {"source", "recorded_by", "recorded_at"})
    if (blank(grant, key)) return std::string("merge_grant.") + key + " is not a non-empty string";
  const std::string& at = grant.at("recorded_at").get_ref<const std::string&>();
  if (!is_canonical_stamp(text::trim(at)))
    return "merge_grant.recorded_at is not the canonical UTC stamp the writer mints: " + text::debug_quoted(at);
  return std::nullopt;
}

// Cuts the prefix off: "session:s-9" gives "s-9". A bare "session:" of 8 characters and a recorder
// such as "daemon" give none.
std::optional<std::string> recording_session(const Json& grant) {
  const std::string by = text_or_empty(grant, "recorded_by");
  const std::string_view t = text::trim(by);
  if (!t.starts_with("session:") || t.size() == 8) return std::nullopt;
  return std::string(t.substr(8));
}

// The node id is filled in as soon as a single node is settled, the claim and the grant only by
// the returns that have got to them. A null claim_state therefore means that the claim was not
// asked, not that it is free.
Verdict verdict_for_pr(const std::vector<Json>& rows, std::int64_t pr, const std::optional<std::string>& repo_slug,
                       const std::function<claims::ClaimState(std::string_view)>& claim_of,
                       const std::function<LiveConfig()>& config_of, const Witness& witness) {
  std::vector<const Json*> carriers;
  // A negative number is stopped here: cast to unsigned, -3 would become a huge number that means
  // a different PR.
  if (pr >= 0)
    for (const auto& row : rows)
      if (graph_keeper::node_carries_pr(row, static_cast<std::uint64_t>(pr), repo_slug)) carriers.push_back(&row);
  if (carriers.empty()) return make("absent", "no graph-linked node carries this PR");
  // Two nodes with the same PR may hold different grants, so no choice is made between them.
  if (carriers.size() > 1) {
    std::vector<std::string> ids;
    for (const Json* r : carriers)
      if (auto it = r->find("id"); it != r->end() && it->is_string()) ids.push_back(it->get<std::string>());
    // Sorted so that the reason is the same whatever order the rows come in.
    std::sort(ids.begin(), ids.end());
    return make("unknown", fmt::format("{} nodes link to this PR ({}); an ambiguous scope never grants", ids.size(),
                                       fmt::join(ids, ", ")));
  }
  const Json& node = *carriers.front();
  const std::string id = node.is_object() ? text_or_empty(node, "id") : std::string();

  std::vector<Json> grants;
  if (auto sessions = node.find("sessions"); sessions != node.end() && sessions->is_array())
    for (const auto& s : *sessions) {
      if (!s.is_object() || text_or_empty(s, "phase") != "execute") continue;
      auto g = s.find("merge_grant");
      if (g == s.end() || g->is_null()) continue;
      // One malformed grant settles the whole node, even beside well-formed ones, because it could
      // be the newest and say no.
      if (auto bad = malformed_grant_reason(*g)) return make("unknown", *bad + " (node " + id + ")", id);
      grants.push_back(*g);
    }
  // The claim is asked here only to report it; it does not change the state.
  if (grants.empty())
    return make("absent", "no do row on the node records a merge grant", id, std::string(claim_word(claim_of(id))));

  std::string newest;
  // Canonical stamps all have one width, so the greatest text is the latest time. An older
  // approval has no say once a later refusal is recorded.
  for (const auto& g : grants) newest = std::max(newest, g.at("recorded_at").get<std::string>());
  std::vector<const Json*> newest_grants;
  for (const auto& g : grants)
    if (g.at("recorded_at").get_ref<const std::string&>() == newest) newest_grants.push_back(&g);
  std::vector<std::string> approvals;
  for (const Json* g : newest_grants) approvals.push_back(g->at("approved").get<bool>() ? "true" : "false");
  // Looks for two neighbours that differ: [true, true] passes, [true, false] does not. The stamps
  // are exact only to the second, so two grants can tie.
  if (std::adjacent_find(approvals.begin(), approvals.end(), std::not_equal_to<>()) != approvals.end())
    return make("unknown",
                fmt::format("newest durable grants disagree at {} (approved=[{}]); an ambiguous verdict never grants",
                            newest, fmt::join(approvals, ", ")),
                id);

  // The newest grants agree on approval by now, so the first in session order stands for them.
  const Json& grant = *newest_grants.front();
  const std::string source = text_or_empty(grant, "source");
  // A refusal ends here, before the claim and the settings are asked.
  if (!grant.at("approved").get<bool>())
    return make("refused",
                fmt::format("newest durable grant records approved=false (source: {}, recorded {})", source, newest), id,
                std::nullopt, grant);

  // An operator's approval written from an agent session stands only when the
  // operator prompted that session in the minutes before; an agent cannot
  // grant itself the operator's authority.
  if (names_operator(source))
    if (auto session = recording_session(grant)) {
      // The stamp is in seconds and the witness counts in milliseconds, hence the factor 1000. The
      // window ends at the moment of recording, so a prompt sent later cannot back an earlier
      // approval.
      const auto at = time_text::parse_rfc3339_unix(text::trim(newest));
      const std::int64_t at_ms = at ? static_cast<std::int64_t>(*at) * 1000 : 0;
      // Without a readable time or without a witness the operator's presence cannot be shown, and
      // the approval is refused.
      if (!at || !witness || !witness(*session, at_ms - kAttendedWindowMs, at_ms))
        return make("refused",
                    fmt::format("approval not written in an attended operator turn (source: {}, recorded_by: "
                                "session:{}, recorded {})",
                                source, *session, newest),
                    id, std::nullopt, grant);
    }

  const claims::ClaimState claim = claim_of(id);
  const std::string claim_name(claim_word(claim));
  // A suspect claim is treated like a live one: its holder may still be at work, and nobody else
  // should take over the PR meanwhile.
  if (claim == claims::ClaimState::Live || claim == claims::ClaimState::Suspect)
    return make("held", "node claim is " + claim_name + "; only a positively not-live holder transfers execution", id,
                claim_name, grant);
  // An unreadable claim does not tell whether there is a holder, so it may not pass for a free
  // one.
  if (claim == claims::ClaimState::Corrupted) return make("unknown", "node claim unreadable", id, claim_name, grant);

  // The settings are asked last and can only hold an approval back: a stored grant does not
  // outweigh a switch that is off now.
  const LiveConfig config = config_of();
  if (!config.enabled)
    return make("held",
                "receipt recorded an approved dispatch but live config resolves auto_merge.enabled=false; the standing "
                "switch revokes stored receipts",
                id, claim_name, grant);
  if (!config.grant_dispatches)
    return make("held", "live config resolves auto_merge.grant not dispatch; the recorded receipt does not widen it", id,
                claim_name, grant);
  // The text comes from the settings and is passed on unchanged as the reason.
  if (config.posture_floor_block_reason) return make("held", *config.posture_floor_block_reason, id, claim_name, grant);
  return make("granted",
              fmt::format("newest durable grant approved (source: {}, recorded {}), claim {}, live config grants "
                          "dispatch",
                          source, newest, claim_name),
              id, claim_name, grant);
}

Result<std::vector<Json>, std::string> read_rows(const Json&, std::optional<std::int64_t> pr) {
  // The graph is the state root's; the request's cwd does not choose it.
  auto rows = backlog::read_pr_entries(org_board::scope::graph_json_path(), pr);
  if (!rows) return Err(rows.error().message());
  graph_store::apply_defaults(*rows, true);
  return backlog::api::rows_in(std::move(*rows));
}

// The "node:" prefix has to match the key a worker acquires, for instance "node:ab-4001"; under
// another key the claim of a working agent would go unseen.
claims::ClaimState node_claim(std::string_view node_id) {
  return claims::status("node:" + std::string(node_id), std::nullopt).first;
}

// The path of the events is worked out at each call, and the lambda captures nothing, so it may
// outlive the scope that asked for it.
Witness journal_witness() {
  return [](std::string_view session, std::int64_t since_ms, std::int64_t until_ms) {
    return operator_witness::submitted_since(paths::AgentsHome::from_env().events_jsonl(), session, since_ms,
                                             until_ms);
  };
}

// 0 stands for no usable number: missing, not an integer (12.0 or "12"), or above INT64_MAX, which
// does not fit the result. A negative number is passed on, and verdict_for_pr answers absent for
// it.
std::int64_t request_pr(const Json& args) {
  auto it = args.is_object() ? args.find("pr") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

std::string verdict_op(const Result<std::vector<Json>, std::string>& rows, const Json& args) {
  Json doc = Json::object();
  // The failure has the same five fields as a normal answer, so a reader of state needs no
  // separate path for it.
  if (!rows) {
    doc["state"] = "unknown";
    doc["reason"] = "graph unreadable, refusing to resolve a grant: " + rows.error();
    doc["node_id"] = nullptr;
    doc["claim_state"] = nullptr;
    doc["grant"] = nullptr;
    return doc.dump();
  }
  std::string cwd = ".";
  // A request that is not an object, or has no text for cwd, is answered for the current
  // directory.
  if (auto it = args.is_object() ? args.find("cwd") : args.end(); args.is_object() && it != args.end() && it->is_string())
    cwd = it->get<std::string>();
  // When no repository root is found, the directory itself serves as the root.
  const std::filesystem::path root = paths::canonical_repo_root(cwd).value_or(std::filesystem::path(cwd));
  // Nodes match through URLs of the repository "owner/repo"; without an origin, on the number alone.
  const auto slug = finalize::owner_repo_from_git_remote(root);
  const Verdict v = verdict_for_pr(
      *rows, request_pr(args), slug, node_claim, [&] { return live_config(root); }, journal_witness());
  doc["state"] = v.state;
  doc["reason"] = v.reason;
  doc["node_id"] = v.node_id ? Json(*v.node_id) : Json(nullptr);
  doc["claim_state"] = v.claim_state ? Json(*v.claim_state) : Json(nullptr);
  doc["grant"] = v.grant ? *v.grant : Json(nullptr);
  // A PR with no carrier or with several names no node, so there is nothing a manifest could be
  // bound to.
  if (!v.node_id) return doc.dump();

  // Looked up whatever the state is, so that the manifest's details are given even when they
  // change nothing.
  const BoundPosture posture = bound_fold(root, *v.node_id);
  switch (posture.kind) {
    case BoundPosture::Kind::Unbound: break;
    case BoundPosture::Kind::Approves: write_provenance(doc, posture.manifest); break;
    case BoundPosture::Kind::Refuses: {
      write_provenance(doc, posture.manifest);
      // A held, absent, refused or unknown state keeps its own reason; only a granted one is
      // lowered. The downgrade flag is added just in that case and is otherwise left out, not
      // written as false.
      if (v.state != "granted") break;
      const auto& m = posture.manifest;
      doc["state"] = "refused";
      doc["reason"] = fmt::format(
          "bound target manifest refuses autonomous merge (auto_merge_approved: false, auto_merge_source: {}, "
          "harness_session_id: {}, manifest: {}, {} manifest)",
          m.auto_merge_source.value_or("unknown"), m.harness_session_id.value_or("unattributed"),
          text::utf8_lossy(m.path.native()), m.live ? "live" : "newest archived");
      doc["downgraded_by_manifest"] = true;
      break;
    }
    case BoundPosture::Kind::UnreadableOrAmbiguous:
      // This note is given for any state, but only a granted verdict turns into unknown because of
      // it.
      doc["manifest_unreadable_or_ambiguous"] = posture.reason;
      if (v.state == "granted") {
        doc["state"] = "unknown";
        doc["reason"] = posture.reason;
        doc["downgraded_by_manifest"] = true;
      }
      break;
  }
  return doc.dump();
}

// Granted needs every row to be a head-grant decision that passes the attendance check; a single
// other or malformed row makes the result conflicting. A payload that is missing or cannot be
// parsed is unreadable, which is kept apart from absent so that a failed read does not look like
// an answer.
HeadGrant head_grant_status(const std::optional<std::string>& payload, const Witness& witness) {
  if (!payload) return {HeadGrant::Kind::unreadable, "the decisions read did not answer"};
  auto rows = loopcheck::coverage_status::operator_law_rows(*payload);
  if (!rows) return {HeadGrant::Kind::unreadable, "malformed decisions payload"};
  // This has to come before the loop, which would run over no rows and fall through to granted.
  if (rows->empty()) return {HeadGrant::Kind::absent, {}};
  for (const auto& row : *rows) {
    auto d = row.is_object() ? row.find("decision") : row.end();
    if (!row.is_object() || d == row.end() || !d->is_string() || !is_head_grant_decision(d->get<std::string>()) ||
        !operator_witness::attended_row(row, witness))
      return {HeadGrant::Kind::conflicting, {}};
  }
  return {HeadGrant::Kind::granted, {}};
}

}  // namespace jiv::merge_grant
