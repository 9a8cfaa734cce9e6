#pragma once
// The client of `harness-probe` and the door router of the three conformance
// verbs, which run before any async runtime is built.

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::harness_reader {

/// `harness-probe` over the words after the verb: parses them, builds the field
/// or rubric report, prints it as text or JSON, and returns 0, 1 (a failed line
/// or a disagreeing field) or 2 (usage).
int run_client(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
/// `run_client` on the process's standard streams.
int run_client(const std::vector<std::string>& args);

/// Prints a field (`fields`) or rubric report for `harness` as JSON or text and
/// returns its exit status: 1 for a line "fail" or a field "DISAGREES", else 0.
int print_report(const nlohmann::ordered_json& report, bool fields, const std::string& harness, bool json,
                 std::ostream& out, std::ostream& err);

/// Routes `harness-matrix`, `harness-probe` and `harness-beat` (the first word) to
/// their clients with the words after it; 2, printing nothing, for anything else.
int transport_doors(const std::vector<std::string>& args);

}  // namespace jiv::harness_reader
