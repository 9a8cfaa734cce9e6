#pragma once
// The inbox: a Markdown checklist of follow-up items kept beside the graph
// (`inbox.md`, else `parking-lot.md`), each item line an id beginning "fu-",
// a title and maybe a priority, marked open, promoted or dismissed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backlog/triage/entries.h"

namespace jiv::backlog::triage {

/// Where the inbox lies: the configured `paths.inbox_path`, else
/// `post_merge.parking_lot_path`, else a backlog directory of the repository
/// root; nothing when the current directory cannot be read. It need not exist.
std::optional<std::filesystem::path> inbox_markdown_path();

enum class InboxState { open, promoted, dismissed };

struct InboxLine {
  std::string id;  ///< the whole token, "fu-" included
  InboxState state = InboxState::open;
  std::string title;
  std::optional<std::string> priority;
};

/// The item on one line, or nothing when the line is not an item line.
std::optional<InboxLine> parse_inbox_line(std::string_view line);
/// Title and priority: a last "(pN)" suffix is the priority, else the whole trimmed text is the title.
std::pair<std::string, std::optional<std::string>> split_priority_suffix(std::string_view remainder);
/// The records of the open items, in file order; none when the file is missing or unreadable.
std::vector<Json> collect_inbox_items();

}  // namespace jiv::backlog::triage
