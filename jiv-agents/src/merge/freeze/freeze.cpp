#include "merge/freeze/freeze.h"

#include <system_error>

#include "home/paths/paths.h"

namespace jiv::merge_freeze {

std::optional<Refusal> refusal_in(const std::filesystem::path& home, std::optional<std::uint64_t>) {
  const auto path = home / kFreezeFile;
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!ec && st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Refusal{83, "refused: the merge-freeze record is unreadable (" + path.string() + ": " + ec.message() +
                           "); the merge fails closed\n"};
  if (ec) return std::nullopt;
  return Refusal{83, "refused: the merge-freeze record is unreadable (merge freezes are not built into this "
                     "jiv-agents yet); the merge fails closed\n"};
}

std::optional<Refusal> refusal(std::optional<std::uint64_t> pr) {
  return refusal_in(paths::AgentsHome::from_env().path(), pr);
}

std::string run_in(const std::filesystem::path&, std::string_view, std::string_view) {
  return R"({"error":"merge freezes are not built into this jiv-agents yet"})";
}

}  // namespace jiv::merge_freeze
