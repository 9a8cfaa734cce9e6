#pragma once
// Law staging: the live laws that govern an edit or a stage, rendered as the
// context a harness hook hands the agent before it acts; and the block and
// read receipt that text is made of.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::law_match {

/// The header, the lines in full within the budget, later law lines shortened
/// to a pointer at their decision (other later lines dropped), then the receipt.
std::string render_stage_block(std::string_view kind, const std::vector<std::string>& lines, std::size_t unparsed,
                               const std::vector<std::string>& unread);

/// The unparsed-row line (when any) and one "Unread: " line per note; may be empty.
std::string render_read_receipt(std::size_t unparsed, const std::vector<std::string>& unread);

struct StageRequest {
  nlohmann::ordered_json hook;
  std::vector<std::string> paths;
};

/// The stage answer: {"ok":true,"stage":…,"hook_output":…,"unread":[…]}. Never fails.
nlohmann::ordered_json stage_answer_with(StageRequest request);

/// The staged lines of the laws (newest first) whose path globs match a path,
/// less those the session's cursor has seen; saves the new ones to the cursor.
std::vector<std::string> edit_stage_lines(const std::vector<nlohmann::ordered_json>& laws,
                                          const std::vector<std::string>& paths, const nlohmann::ordered_json& hook);

/// The edit staging answer for the paths being changed.
nlohmann::ordered_json edit_answer(const nlohmann::ordered_json& hook, const std::vector<std::string>& paths);

/// The stage kind a command string names ("review", "target", "blueprint"), if any.
std::optional<std::string> stage_kind_of(std::string_view command);

/// The first word of `text` that, stripped of outer punctuation and lowercased, has a node id's shape.
std::optional<std::string> payload_node_id(std::string_view text);

/// The staged lines and then the graduation nudges of a prompt stage over the laws.
/// `closed` tells whether a follow-up node is done or superseded.
struct PromptScope {
  std::optional<std::string> node_id;
  std::vector<std::string> scope_ids;
  std::optional<std::string> project;
};
std::vector<std::string> stage_matching_lines(const std::vector<nlohmann::ordered_json>& laws, std::string_view kind,
                                              const PromptScope& scope,
                                              const std::function<bool(const std::string&)>& closed);

}  // namespace jiv::law_match
