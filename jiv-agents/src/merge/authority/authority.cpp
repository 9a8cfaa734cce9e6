#include "merge/authority/authority.h"

#include "base/shell_quote/shell_quote.h"

namespace jiv::merge_grant {

std::string attended_grant_command(std::string_view slug, std::int64_t pr, std::string_view head) {
  std::string subject = "merge-grant:" + std::string(slug) + "#" + std::to_string(pr) + "@" + std::string(head);
  // The slug comes from the remote's URL: quoted as a shell word, a quote in it
  // cannot end the subject early. The subject always holds "#", so it is always
  // in single quotes, as the reason is.
  return "jiv backlog decide " + shell_quote::shlex_quote(subject) + " " +
         shell_quote::shlex_quote("merge authorized for this head") + " --authority operator";
}

}  // namespace jiv::merge_grant

namespace jiv::merge_slot {

std::optional<std::int64_t> slot_holder_read(const std::filesystem::path&, std::string_view) { return std::nullopt; }

}  // namespace jiv::merge_slot
