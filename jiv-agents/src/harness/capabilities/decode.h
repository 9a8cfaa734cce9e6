#pragma once
// Strict TOML reading of the contract document into its records (the parse's first
// two steps). The TOML reader stays behind this header.

#include <string_view>

#include "harness/capabilities/harness_capabilities.h"

namespace jiv::harness_capabilities::detail {

/// Reads the text as TOML and every table into its record; no rule is checked yet.
Result<HarnessContract, ContractError> decode_contract(std::string_view text);

}  // namespace jiv::harness_capabilities::detail
