#pragma once
// What the generic client path prints after its exchange with the daemon, and
// which exit code ends the process.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "client/rpc/client.h"
#include "client/rpc/request.h"

namespace jiv::result_format {

using Json = json_text::Json;

/// The text form of a result for the verbs that have one; none for the others.
std::optional<std::string> format_success(const std::string& verb, const std::string& name, const Json& result,
                                          const request::OutputSwitches& sw);

/// Prints an exchange's outcome and returns the exit code.
int handle_outcome(const std::string& verb, const std::string& name,
                   const Result<protocol::Response, client::ClientError>& outcome, const request::OutputSwitches& sw);

}  // namespace jiv::result_format
