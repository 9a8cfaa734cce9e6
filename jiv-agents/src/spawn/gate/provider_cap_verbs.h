#pragma once
// The provider-cap verb (lane capacity status, the operator's decision on a
// capped lane) and the bounded run of the jiv program whose standard output a
// capacity reader parses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::provider_cap_verbs {

/// The verb over the words after its verb word; the exit code.
int run_provider_cap(std::span<const std::string> words);

/// The status sub-verb over the words after `status`, as of `now` (epoch seconds).
int run_status_at(std::span<const std::string> words, std::int64_t now);

/// The trimmed word after the first `flag`, when it is not blank.
std::optional<std::string> flag_value(std::span<const std::string> words, std::string_view flag);

/// Prints the status object as compact JSON or as its text form.
void emit_status(const nlohmann::ordered_json& status, bool json);

/// Runs jiv with `args` (in `cwd` when given) until `timeout`; its standard output
/// when it exited 0 with non-empty UTF-8 output, else nothing. The child runs in
/// its own process group and the whole group is killed at the deadline, so a
/// grandchild that holds the output open cannot keep the caller waiting.
std::optional<std::string> run_jiv_output(const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& cwd,
                                          std::chrono::nanoseconds timeout);

}  // namespace jiv::provider_cap_verbs
