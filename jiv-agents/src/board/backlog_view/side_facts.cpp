/*
 * Turns snapshot and claim sweep texts into small lookup tables keyed by node id, and collects the
 * sessions of finished nodes from rows that are already parsed. The two snapshot readers share one
 * way of finding the node array and give an empty map when there is none, while the sweep reader
 * returns nothing, so that an unreadable sweep differs from one without claims. Within a readable
 * text, an entry that lacks a usable field is skipped and the rest still count. The functions keep
 * no state between calls.
 */
#include "board/backlog_view/side_facts.h"

#include "base/text/text.h"
#include "board/backlog_view/node_fields.h"

namespace jiv::backlog_view {

using fields::member;
using fields::text_of;
using json_text::Json;

namespace {

// The node array of a snapshot: "entries", else "nodes".
std::optional<Json> node_array(std::string_view snapshot) {
  auto doc = json_text::parse(snapshot);
  if (!doc) return std::nullopt;
  // "entries" wins as soon as it is present, even when empty or not an array; "nodes" is looked at
  // only when it is missing.
  const Json* nodes = member(*doc, "entries");
  if (!nodes) nodes = member(*doc, "nodes");
  if (!nodes || !nodes->is_array()) return std::nullopt;
  // Returns a copy, because the pointer leads into `doc`, which ends with this function.
  return *nodes;
}

// The first `n` characters of UTF-8 text (a byte that is not a continuation starts one).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. The loop stops at the byte that starts
    // character n + 1, so the cut never splits a character: eight two-byte letters followed by
    // xyz, with n = 8, keep 16 bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return s.substr(0, i);
}

}  // namespace

std::optional<LiveClaims> live_claims_from_sweep(std::string_view sweep) {
  auto doc = json_text::parse(text::trim(sweep));
  if (!doc) return std::nullopt;
  const Json* claims = member(*doc, "claims");
  if (!claims || !claims->is_array()) return std::nullopt;
  LiveClaims out;
  for (const auto& c : *claims) {
    if (text_of(member(c, "state")) != "live") continue;
    auto key = text_of(member(c, "key"));
    if (!key) continue;
    // A holder that is missing or not a string becomes empty text, and the claim still counts.
    std::string holder = text_of(member(c, "holder")).value_or("");
    // A node claim assigns and a dispatch claim only inserts where the key is absent, so node
    // claims win in either order. With dispatch:a by d1, node:a by n1 and dispatch:a by d2, the
    // holder of a ends as n1. The 5 and 9 are the lengths of the two prefixes.
    if (key->rfind("node:", 0) == 0) {
      out[key->substr(5)] = std::move(holder);
    } else if (key->rfind("dispatch:", 0) == 0) {
      out.emplace(key->substr(9), std::move(holder));
    }
  }
  return out;
}

std::map<std::string, std::uint64_t> derive_pr_map(std::string_view snapshot) {
  std::map<std::string, std::uint64_t> out;
  auto nodes = node_array(snapshot);
  if (!nodes) return out;
  for (const auto& n : *nodes) {
    auto id = text_of(member(n, "id"));
    const Json* pr = member(n, "pr_number");
    if (!id || !pr || !pr->is_number_integer()) continue;
    // Unsigned values are read as such, so that numbers above the signed 64-bit range keep their
    // value. A signed one is kept only from 0 up, since -1 would turn into a huge number in the
    // cast.
    if (pr->is_number_unsigned()) {
      out[*id] = pr->get<std::uint64_t>();
    } else if (auto v = pr->get<std::int64_t>(); v >= 0) {
      out[*id] = static_cast<std::uint64_t>(v);
    }
  }
  return out;
}

std::map<std::string, std::string> derive_session_map(std::string_view snapshot) {
  std::map<std::string, std::string> out;
  auto nodes = node_array(snapshot);
  if (!nodes) return out;
  for (const auto& n : *nodes) {
    auto id = text_of(member(n, "id"));
    if (!id) continue;
    // Any lock that is a string ends the search for this node, even an empty one.
    if (auto lock = text_of(member(n, "locked_by_harness_session"))) {
      out[*id] = first_chars(*lock, 8);
      continue;
    }
    const Json* sessions = member(n, "sessions");
    if (!sessions || !sessions->is_array()) continue;
    // Walks from the newest end of the array to the last execute or ship session and stops there
    // even if it has no readable id, so an older session is not shown in its place.
    for (auto it = sessions->rbegin(); it != sessions->rend(); ++it) {
      auto phase = text_of(member(*it, "phase"));
      if (phase != "execute" && phase != "ship") continue;
      if (auto sid = text_of(member(*it, "session_id"))) out[*id] = first_chars(*sid, 8);
      break;
    }
  }
  return out;
}

std::set<std::pair<std::string, std::string>> done_session_ids_in(const std::vector<Json>& rows) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& n : rows) {
    auto done = text_of(member(n, "completed_at"));
    // Any one of three signs finishes a node: its status, a merged pull request, or a completion
    // time that is not empty.
    const bool finished = fields::status_of(n) == "done" || text_of(member(n, "merge_status")) == "merged" ||
                          (done && !done->empty());
    if (!finished) continue;
    const Json* sessions = member(n, "sessions");
    if (!sessions || !sessions->is_array()) continue;
    for (const auto& s : *sessions) {
      auto harness = text_of(member(s, "harness"));
      auto sid = text_of(member(s, "session_id"));
      if (harness && sid) out.emplace(*harness, *sid);
    }
  }
  return out;
}

}  // namespace jiv::backlog_view
