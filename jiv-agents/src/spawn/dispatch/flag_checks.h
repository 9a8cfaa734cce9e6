#pragma once
// The spawn flags a harness cannot carry on a substrate are refused before the
// spawn gate, so that no agent starts with a flag silently dropped.

#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::spawn_flags {

/// The flags of a spawn as the in-process path reads them.
struct FlagInputs {
  std::string provider;
  std::string substrate;                                      ///< "bg" for thread
  std::optional<std::string> permission_mode, effort, model;  ///< given when a string, even empty
  bool yolo = false;
  std::optional<std::string> add_dir, agent, tools, deny_tools;  ///< an empty string is absent
  json_text::Json harness_args = json_text::Json::array();
  bool command_line = false;  ///< words after --argv were given
};

/// The inputs read from the spawn parameters (provider and substrate already settled).
FlagInputs read_flag_inputs(const json_text::Json& params, std::string provider, std::string substrate);

/// The first refusal text (with its newline), or none when every check passes.
std::optional<std::string> check_spawn_flags(const FlagInputs& in);

}  // namespace jiv::spawn_flags
