#pragma once
// The tail of a harness transcript: its last complete lines and the text of one
// record, read by the stop decision and by the scan for calls for help.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::loopcheck::intent {

/// The text of one transcript record.
std::string extract_assistant_text(const nlohmann::json& record);

/// The complete lines of the last `budget` bytes of the file.
std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t budget);

}  // namespace jiv::loopcheck::intent
