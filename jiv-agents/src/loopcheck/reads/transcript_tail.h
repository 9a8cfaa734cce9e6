#pragma once
// The tail of a harness transcript: its last complete lines, the text of one
// record and the attributes of a tag in it, read by the stop decision and by
// the scan for calls for help.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::loopcheck::intent {

/// The text of one transcript record.
std::string extract_assistant_text(const nlohmann::json& record);

/// The complete lines of the last `budget` bytes of the file.
std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t budget);

/// The value of `name="..."` in a tag, by plain substring search.
std::optional<std::string> parse_xml_attr(std::string_view tag, std::string_view name);

}  // namespace jiv::loopcheck::intent
