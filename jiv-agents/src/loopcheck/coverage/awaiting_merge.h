#pragma once
// Whether a finished PR only waits to be merged: its red CI is the red already
// on main, and the session has not yet recorded its awaiting-merge end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::loopcheck::awaiting_merge {

/// The names of the jobs red on main's latest verdict per workflow; none when
/// main's state could not be read (never a green main).
std::optional<std::vector<std::string>> main_head_failing_checks(const std::string& gh, const std::filesystem::path& cwd);

/// Both lists non-empty, and every PR failing name also red on main.
bool is_pre_existing_main_red(const std::vector<std::string>& pr_failing, const std::vector<std::string>& main_failing);

/// The hold in force over a node's dispatch, as the default graph's rows give
/// it; none when no hold is in force, or the graph or the node cannot be read.
std::optional<std::string> ruling_hold(const std::string& node);

/// Whether the journal already holds this session's DoneAwaitingMerge termination,
/// read through the store and its live tail alike.
bool already_emitted_awaiting_merge(const std::filesystem::path& journal, std::string_view session_id);

}  // namespace jiv::loopcheck::awaiting_merge
