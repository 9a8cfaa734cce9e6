#pragma once
// What every writer of plan fields shares: the time stamp written into them, the
// write that warns instead of failing a larger pass, and reading node fields as text.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "plans/plan_doc/codec.h"

namespace jiv::plan_doc {

/// The plan stamp of `t`: "YYYY-MM-DDTHH:MM:SSZ" in UTC, the epoch for an earlier time.
std::string stamp_at(std::chrono::system_clock::time_point t);

/// The plan stamp of the current time.
std::string now_stamp();

/// Writes the plan; a failure becomes the line "warning: plan projection failed
/// for {path}: {error}" appended to `warnings`.
void write_or_warn(const std::filesystem::path& path, const codec::Fields& fields, std::string_view body,
                   std::vector<std::string>& warnings);

}  // namespace jiv::plan_doc

namespace jiv::plan_doc::node_accessors {

/// The member `key` of an object node when it is a string; nothing otherwise.
std::optional<std::string> s_field(const json_text::Json& node, std::string_view key);

/// A value as text: None, True, False, a string itself, anything else its compact JSON.
std::string py_str(const json_text::Json& value);

}  // namespace jiv::plan_doc::node_accessors
