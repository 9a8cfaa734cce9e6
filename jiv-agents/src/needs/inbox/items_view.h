#pragma once
// The items view: one JSON document of everything the operator is asked to
// look at (the attention items of the question journals, the escalation pages
// and the operator's lane, and the answers already given), with the sources it
// read, so that a reader can tell an empty inbox from an unreadable one.

#include <filesystem>
#include <string>

namespace jiv::needs {

/// The items document (`as_of`, `sources`, `items`, `answered`) as one compact
/// line without its line feed, and the status the view exits with: 1 when any
/// source could not be read, else 0.
struct ItemsView {
  std::string text;
  int status = 0;
};

/// Reads the sources of the agents home `home` and the working directory `cwd`.
ItemsView items_view(const std::filesystem::path& home, const std::filesystem::path& cwd);

/// Prints the items document as one compact line and returns its status.
int run_items(const std::filesystem::path& home, const std::filesystem::path& cwd);

}  // namespace jiv::needs
