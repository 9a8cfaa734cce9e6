#include "merge/authority/authority.h"

#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"

namespace jiv::merge_grant {

std::string attended_grant_command(std::string_view slug, std::int64_t pr, std::string_view head) {
  std::string subject = "merge-grant:" + std::string(slug) + "#" + std::to_string(pr) + "@" + std::string(head);
  // The slug comes from the remote's URL: quoted as a shell word, a quote in it
  // cannot end the subject early. The subject always holds "#", so it is always
  // in single quotes, as the reason is.
  return "jiv backlog decide " + shell_quote::shlex_quote(subject) + " " +
         shell_quote::shlex_quote(kHeadGrantPhrase) + " --authority operator";
}

std::optional<HeadGrantSubject> parse_head_grant_subject(std::string_view subject) {
  constexpr std::string_view kPrefix = "merge-grant:";
  if (!subject.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = subject.substr(kPrefix.size());
  auto hash = rest.find('#');
  if (hash == std::string_view::npos || hash == 0) return std::nullopt;
  auto at = rest.find('@', hash + 1);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view head = rest.substr(at + 1);
  if (head.size() != 40) return std::nullopt;
  for (char c : head)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  auto pr = text::parse_decimal<std::int64_t>(rest.substr(hash + 1, at - hash - 1), {.plus = true, .minus = true});
  if (!pr || *pr <= 0) return std::nullopt;
  return HeadGrantSubject{std::string(rest.substr(0, hash)), *pr, std::string(head)};
}

}  // namespace jiv::merge_grant
