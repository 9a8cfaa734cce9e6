/*
 * Turns the JSON view of a pull request into a PrInfo. The view is the caller's own when the
 * request carries one, else it comes from a gh read, where a missing PR yields a default PrInfo as
 * a success. Members that are absent or of the wrong type leave their defaults instead of failing
 * the read. A view in any state but merged ends in a pr_checks failure, and the facts gathered up
 * to then are dropped.
 */
#include "loopcheck/reads/pr_read.h"

#include "loopcheck/reads/gh_read.h"

namespace jiv::loopcheck::pr_read {

namespace {

using bounded_run::GhReadError;

// The type check matters: get<std::string> throws on a null or a number, whereas here both read as
// empty.
std::string string_member(const nlohmann::json& view, const char* key) {
  auto it = view.find(key);
  return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view state_text(PrState s) {
  switch (s) {
    case PrState::open: return "OPEN";
    case PrState::merged: return "MERGED";
    case PrState::closed: return "CLOSED";
    case PrState::other: break;
  }
  return "none";
}

std::string CiConclusion::render() const {
  switch (kind) {
    case Kind::success: return "SUCCESS";
    case Kind::failure: return detail ? "FAILURE:" + *detail : std::string("FAILURE");
    case Kind::pending: return "PENDING";
    case Kind::skipped: return "skipped";
    case Kind::none: break;
  }
  return "none";
}

Result<PrInfo, GhReadError> read_pr_info(const PrFactsRequest& req) {
  nlohmann::json view;
  if (req.pr_view) {
    view = *req.pr_view;
  } else {
    auto read = gh_read::read_pr_view(req.gh_program, req.gh_cwd, req.pr_selector);
    if (!read) return tl::make_unexpected(read.error());
    if (!*read) return PrInfo{};
    view = std::move(**read);
  }
  // An array or a scalar becomes an empty object, so the state reads as other and the call ends in
  // the failure below.
  if (!view.is_object()) view = nlohmann::json::object();

  PrInfo out;
  const std::string state = string_member(view, "state");
  out.state = state == "OPEN" ? PrState::open : state == "MERGED" ? PrState::merged : state == "CLOSED" ? PrState::closed
                                                                                                         : PrState::other;
  if (auto n = view.find("number"); n != view.end() && n->is_number_integer()) {
    // Values above INT64_MAX don't fit the signed field and leave the number at 0.
    if (n->is_number_unsigned()) {
      auto u = n->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) out.number = static_cast<std::int64_t>(u);
    } else {
      out.number = n->get<std::int64_t>();
    }
  }
  out.head_oid = string_member(view, "headRefOid");
  if (auto m = view.find("mergeable"); m != view.end() && m->is_string()) out.mergeable = m->get<std::string>();
  out.behind = ascii_iequal(string_member(view, "mergeStateStatus"), "behind") ||
               ascii_iequal(string_member(view, "mergeable_state"), "behind");

  // A merged PR needs no further reads, so its gates are set as passed and its CI as skipped.
  if (out.state == PrState::merged) {
    out.ci.kind = CiConclusion::Kind::skipped;
    out.review_gate_clear = true;
    out.unreviewed_coverage_only = true;
    return out;
  }
  return tl::make_unexpected(GhReadError::failed(
      "pr_checks", "the checks and review reads of an open PR are not built into this jiv-agents yet"));
}

}  // namespace jiv::loopcheck::pr_read
