#pragma once
// What the machine-load question files share: the wall clock in whole
// seconds, white space trimming, and the intake run both questions file through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "needs/questions/intake.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::machine_load::ask::internal {

/// Seconds since the Unix epoch; 0 before it.
std::uint64_t epoch_now();

/// `s` without white space at either end.
std::string_view trim_blank(std::string_view s);

/// Files `request` beside the agents home and in the working directory's space
/// journal: the question's id, or the id of the same question already open.
std::optional<std::string> file_question(question_intake::IntakeRequest request, const paths::AgentsHome& home,
                                         const std::filesystem::path& cwd);

}  // namespace jiv::machine_load::ask::internal
