/*
 * Builds, names and serializes the results of a merge decision, and holds small helpers for
 * choosing an error line, wording a remedy and holding a flaky green. An Outcome comes from one of
 * the factories, which fill only the fields its kind uses; word() and text() then switch on the
 * kind, and to_json() puts both first before adding the kind's own keys. Blockers are serialized
 * separately, one object each, in list order. The helpers keep no state; walk_entries() alone
 * reads from outside, through the backlog API.
 */
#include "merge/authorized_merge/outcome.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "graph/api/typed_api.h"

namespace jiv::authorized_merge {

using json_text::Json;

Outcome Outcome::of(Kind kind, std::string detail) {
  Outcome o;
  o.kind = kind;
  o.detail = std::move(detail);
  return o;
}

// The kind is stored unchecked, so pass merged, armed or authorized: text() ignores head for the
// other kinds and would give an empty detail.
Outcome Outcome::landed(Kind kind, std::string head) {
  Outcome o;
  o.kind = kind;
  o.head = std::move(head);
  return o;
}

Outcome Outcome::moved(std::string expected_head, std::string actual_head) {
  Outcome o;
  o.kind = Kind::head_changed;
  o.expected_head = std::move(expected_head);
  o.actual_head = std::move(actual_head);
  return o;
}

std::string_view Outcome::word() const {
  switch (kind) {
    case Kind::merged:
      return "merged";
    case Kind::armed:
      return "armed";
    case Kind::authorized:
      return "authorized";
    case Kind::held:
      return "held";
    case Kind::refused:
      return "refused";
    case Kind::head_changed:
      return "head_changed";
    case Kind::unknown:
      return "unknown";
    case Kind::failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, which then reads as unknown rather than as a
  // success.
  return "unknown";
}

std::string Outcome::text() const {
  switch (kind) {
    case Kind::merged:
    case Kind::armed:
    case Kind::authorized:
      return head;
    case Kind::head_changed:
      return "the PR head moved from " + expected_head + " to " + actual_head + " between validation and the effect";
    default:
      return detail;
  }
}

Json Outcome::to_json() const {
  Json out = Json::object();
  out["outcome"] = std::string(word());
  // For merged, armed and authorized the detail is the head itself, so the same value appears
  // again under "head".
  out["detail"] = text();
  // An unset optional leaves its key out instead of writing null, so readers must test for
  // presence.
  auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  switch (kind) {
    case Kind::merged:
      out["head"] = head;
      optional("note", note);
      optional("cleanup_failure", cleanup_failure);
      optional("merge_grant", merge_grant);
      break;
    case Kind::armed:
      out["head"] = head;
      optional("merge_grant", merge_grant);
      break;
    // A note or merge_grant set on an authorized outcome is not written.
    case Kind::authorized:
      out["head"] = head;
      break;
    case Kind::head_changed:
      out["expected_head"] = expected_head;
      out["actual_head"] = actual_head;
      break;
    default:
      break;
  }
  return out;
}

std::string_view class_word(Blocker::Class cls) {
  switch (cls) {
    case Blocker::Class::held:
      return "held";
    case Blocker::Class::refused:
      return "refused";
    case Blocker::Class::unknown:
      return "unknown";
  }
  return "unknown";
}

Json Blocker::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["class"] = std::string(class_word(cls));
  out["detail"] = detail;
  return out;
}

Json blockers_json(const std::vector<Blocker>& blockers) {
  Json out = Json::array();
  for (const auto& b : blockers) out.push_back(b.to_json());
  return out;
}

std::string first_line(std::string_view text) {
  std::vector<std::string_view> lines;
  // The <= lets empty text yield one empty line, and text ending in a newline a last empty one;
  // both are skipped as blank below.
  for (std::size_t start = 0; start <= text.size();) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto blank = [](std::string_view l) { return text::trim(l, text::Blanks::Unicode).empty(); };
  // A configuration warning printed ahead of the real error would hide it.
  auto config_warning = [](std::string_view l) {
    const std::string_view body = text::trim(l, text::Blanks::Unicode);
    // Trimming serves only to find where the text starts: the pointer difference is the width of
    // the indent, so an indented warning is recognized too. Callers test blank() first, so body is
    // never empty here.
    return l.substr(static_cast<std::size_t>(body.data() - l.data())).starts_with("jiv config:");
  };
  std::optional<std::string_view> chosen;
  for (auto l : lines)
    if (!blank(l) && !config_warning(l)) {
      chosen = l;
      break;
    }
  // With nothing but warnings and blanks, a warning is still better than no text, so the second
  // pass accepts it.
  if (!chosen)
    for (auto l : lines)
      if (!blank(l)) {
        chosen = l;
        break;
      }
  if (!chosen) return "no error output";
  // The cut counts code points, not bytes, so a multi-byte character is not split; the indent of
  // the line is kept and counts towards the 200.
  return std::string(text::first_code_points(*chosen, 200));
}

std::string stale_remedy(std::uint64_t pr, std::string_view base) {
  return fmt::format(
      "remedy: merge origin/{0} into the branch and push (jiv do pr merge {1} does this once it holds the merge slot), "
      "then jiv do pr wait {1} --until settled, then retry",
      base, pr);
}

std::optional<std::vector<Json>> walk_entries() {
  auto rows = backlog::api::rows(org_board::scope::graph_json_path());
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

std::optional<Blocker> flake_blocker(bool accept_flake, const ChecksRead& checks) {
  // An unset rerun_recovered compares unequal to true, so an unread value does not hold the merge
  // here.
  if (accept_flake || checks.rerun_recovered != true) return std::nullopt;
  std::string names = "unknown checks";
  if (checks.recovered_failures) names = fmt::format("{}", fmt::join(*checks.recovered_failures, ", "));
  return Blocker::held("rerun_recovered_green",
                       "rerun-recovered green (earlier failed attempt: " + names +
                           "); merge held. Sanctioned override: jiv do pr merge <pr> --accept-flake");
}

}  // namespace jiv::authorized_merge
