#pragma once
// The packed form of a checked contract: the records written field by field in a
// flat byte string. The build parses and checks the canonical TOML document once and
// embeds its packed form, so a program reads the packaged contract without the TOML
// reader or the rule checks; reading it back gives records equal to the parse.

#include <string>
#include <string_view>

#include "harness/capabilities/harness_capabilities.h"

namespace jiv::harness_capabilities::detail {

/// The contract's records as bytes.
std::string pack(const HarnessContract& contract);

/// The records back from `pack`'s bytes; an error for bytes that are not such a form.
Result<HarnessContract, ContractError> unpack(std::string_view bytes);

}  // namespace jiv::harness_capabilities::detail
