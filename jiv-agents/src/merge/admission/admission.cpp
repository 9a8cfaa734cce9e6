#include "merge/admission/admission.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_admission {

namespace {

constexpr std::string_view kHoldPrefix = "pr-hold:";
constexpr std::string_view kHoldDecision = "do not merge this pull request";
constexpr unsigned kGhSecs = 60;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool name_part(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.front() == '.') return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace

std::optional<HoldTarget> hold_target(std::string_view subject) {
  if (!subject.starts_with(kHoldPrefix)) return std::nullopt;
  subject.remove_prefix(kHoldPrefix.size());
  std::size_t hash = subject.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view repo = subject.substr(0, hash);
  std::string_view number = subject.substr(hash + 1);
  std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !name_part(repo.substr(0, slash)) || !name_part(repo.substr(slash + 1)))
    return std::nullopt;
  auto n = text::parse_decimal<std::uint64_t>(number);
  if (!n || *n == 0) return std::nullopt;
  // The number goes to gh as the decimal it parsed to, never as typed.
  return HoldTarget{std::string(repo), std::to_string(*n)};
}

std::optional<std::string> after_record(std::string_view subject, std::string_view decision,
                                        const std::optional<std::string>& authority_source) {
  if (authority_source != std::optional<std::string>("operator") || decision != kHoldDecision) return std::nullopt;
  auto target = hold_target(subject);
  if (!target) return std::nullopt;
  const std::string pr = target->repository + "#" + target->number;
  bounded_cmd::Command gh{"gh", {"pr", "merge", target->number, "--repo", target->repository, "--disable-auto"}};
  auto out = bounded_cmd::output_with_timeout_result(std::move(gh), kGhSecs);
  if (!out) return "decide: could not disable auto-merge on " + pr + ": " + text::visible_controls(out.error().message());
  if (out->timed_out) return "decide: could not disable auto-merge on " + pr + ": gh did not answer in time";
  if (!out->success()) {
    std::string why(text::trim(out->err.empty() ? out->out : out->err));
    if (why.empty()) why = "gh exited " + std::to_string(out->exit_code().value_or(-1));
    return "decide: could not disable auto-merge on " + pr + ": " + text::visible_controls(why);
  }
  return "decide: auto-merge disabled on " + pr + " (operator hold)";
}

namespace {

std::optional<std::string> text_at(const json_text::Json& v, std::initializer_list<const char*> path) {
  const json_text::Json* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

}  // namespace

std::optional<std::string> outside_reason(const json_text::Json& pr) {
  auto head = text_at(pr, {"head", "repo", "full_name"});
  auto base = text_at(pr, {"base", "repo", "full_name"});
  if (!head) return "the head repository is gone (a deleted fork)";
  if (!base || *head != *base)
    return "the head repository " + text::visible_controls(*head) + " is not the base repository " +
           (base ? text::visible_controls(*base) : std::string("(unknown)"));
  auto assoc = text_at(pr, {"author_association"});
  if (assoc && (*assoc == "MEMBER" || *assoc == "OWNER" || *assoc == "COLLABORATOR")) return std::nullopt;
  return "the author association " + (assoc ? text::visible_controls(*assoc) : std::string("(none)")) +
         " is not MEMBER, OWNER or COLLABORATOR";
}

}  // namespace jiv::pr_admission
