#pragma once
// A shell command segment cut into pipeline stages, and the word each stage
// runs behind the words that only wrap another command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/shell_lex/lexer.h"

namespace jiv::test_run_guard {

using lead_guard::Tokens;

/// The head of a stage.
struct StageHead {
  std::string name;                   ///< base name of the head token
  std::vector<std::string> args;      ///< the tokens after it, unchanged
  std::vector<std::string> wrappers;  ///< base names of the wrapper words passed over
};

/// The text after the last "/" of a token.
std::string_view base_name(std::string_view token);

/// The stages of a segment, cut at every lone "|"; empty stages dropped.
std::vector<Tokens> stages(const Tokens& segment);

/// The head of a stage; `lenient` lets every option after a wrapper take the next token.
std::optional<StageHead> head_of(const Tokens& stage, bool lenient);

/// The command of a Bash call as the shell guards judge it; none for another
/// tool, or for a command that is missing, not text or blank.
std::optional<std::string> bash_command(const nlohmann::ordered_json& payload);


}  // namespace jiv::test_run_guard
