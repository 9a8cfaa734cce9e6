/*
 * Turns a list of claim records into the small shapes that other readers want: maps between
 * sessions and claims, node ids, pull request numbers, holders, JSON rows and claim ages. Each
 * function works on the records it is given and reads no store itself. Most only pick and reshape
 * fields; the board rows and the claim ages also classify each record, which reads the clock and
 * may probe processes.
 */
#include "claims/store/projections.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/probes.h"
#include "registry/identity/identity.h"

namespace jiv::claims {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNode = "node:";
constexpr std::string_view kDispatch = "dispatch:";
constexpr std::string_view kMergeSlot = "merge-slot:";

// A string shorter than the prefix is simply unequal, since substr stops at its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Call only after checking for the node: prefix: a key shorter than the prefix would make substr
// throw, and another key would lose its first five characters.
std::string node_id(const ClaimRecord& r) { return r.key.substr(kNode.size()); }

// The session a record names, trimmed and lower-cased; empty when it names none.
std::string session_of(const ClaimRecord& r) {
  if (!r.session_id) return {};
  return identity::ascii_lower(text::trim(*r.session_id, text::Blanks::Unicode));
}

// "pr:" then an unsigned decimal that fits 64 bits, one leading "+" allowed.
std::optional<std::uint64_t> pr_number(std::string_view holder) {
  if (holder.size() < 4 || !starts_with(holder, "pr:")) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(holder.substr(3), {.plus = true});
}

// The clock is read anew for each record, so rows of one result may be judged at slightly
// different moments. A null witness is allowed and means no session evidence is supplied.
std::pair<ClaimState, std::string> classify_now(const ClaimRecord& r, const SessionWitness* witness) {
  static const ProcessProbe probe = [](std::int64_t pid) { return probe_pid(pid); };
  return claims_classify::classify_with_basis_and_exclusivity(r, now_ms(), probe,
                                                              claims_classify::Exclusivity::Unknown, witness);
}

}  // namespace

// A session holding several claims keeps only the last one in record order. Records without a
// session are skipped.
std::map<std::string, std::string> sessions_holding_claims(const std::vector<ClaimRecord>& records) {
  std::map<std::string, std::string> out;
  for (const auto& r : records) {
    std::string session = session_of(r);
    if (session.empty()) continue;
    out[session] = r.key + " (holder " + r.holder + ")";
  }
  return out;
}

// Node ids are lower-cased as well as sessions, so node:AB and node:ab share the entry "ab" and
// the later record wins. Look ids up in lower case.
std::map<std::string, std::string> node_claims_by_session(const std::vector<ClaimRecord>& records) {
  std::map<std::string, std::string> out;
  for (const auto& r : records) {
    if (!starts_with(r.key, kNode)) continue;
    std::string session = session_of(r);
    if (session.empty()) continue;
    out[identity::ascii_lower(node_id(r))] = std::move(session);
  }
  return out;
}

// Keeps record order, repeats and the case of the ids as written.
std::vector<std::string> claimed_node_ids(const std::vector<ClaimRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (starts_with(r.key, kNode)) out.push_back(node_id(r));
  return out;
}

// The holder decides, not the key: merge-slot:main held by pr:42 gives (42, "main"), and any other
// key held by a pr: holder is passed on whole.
std::vector<std::pair<std::uint64_t, std::string>> merge_slot_prs(const std::vector<ClaimRecord>& records) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& r : records) {
    auto pr = pr_number(r.holder);
    if (!pr) continue;
    std::string_view key = r.key;
    if (starts_with(key, kMergeSlot)) key.remove_prefix(kMergeSlot.size());
    out.emplace_back(*pr, std::string(key));
  }
  return out;
}

// One entry per record, repeats included, so positions match the input.
std::vector<std::string> claim_holders(const std::vector<ClaimRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(r.holder);
  return out;
}

std::vector<Json> undispatched_claim_rows(const std::vector<ClaimRecord>& records) {
  std::vector<Json> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Json row = Json::object();
    row["key"] = r.key;
    row["state"] = nullptr;  // these readers never look at liveness
    out.push_back(std::move(row));
  }
  return out;
}

// Classifies without a witness, so a session's liveness is not consulted. A missing pid or session
// is written as null, which keeps the same keys in each row.
std::vector<Json> org_board_claim_rows(const std::vector<ClaimRecord>& records) {
  std::vector<Json> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Json row = Json::object();
    row["key"] = r.key;
    row["state"] = std::string(state_name(classify_now(r, nullptr).first));
    row["holder"] = r.holder;
    row["host"] = r.host;
    row["pid"] = r.pid ? Json(*r.pid) : Json(nullptr);
    row["session_id"] = r.session_id ? Json(*r.session_id) : Json(nullptr);
    row["acquired_at"] = r.acquired_at;
    out.push_back(std::move(row));
  }
  return out;
}

// Passes on the acquisition time itself and leaves working out the age to the caller. Keys outside
// node: and dispatch: are skipped before the costlier classification.
std::vector<ClaimAge> scan_claim_ages(const std::vector<ClaimRecord>& records, const SessionWitness* witness) {
  std::vector<ClaimAge> out;
  for (const auto& r : records) {
    if (!starts_with(r.key, kNode) && !starts_with(r.key, kDispatch)) continue;
    out.push_back({r.key, r.holder, r.acquired_at, classify_now(r, witness).first});
  }
  return out;
}

// No liveness is judged here: each node: key in the records counts, so the caller's choice of
// records decides. Ids come out sorted and without repeats, in their original case.
std::set<std::string> live_node_ids(const std::vector<ClaimRecord>& records) {
  std::set<std::string> out;
  for (const auto& r : records)
    if (starts_with(r.key, kNode)) out.insert(node_id(r));
  return out;
}

}  // namespace jiv::claims
