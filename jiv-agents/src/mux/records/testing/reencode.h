#pragma once
// Reads one record named by its type and writes it back: what the record probe
// runs from a shell and the case tables run in process.

#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/records/records.h"

namespace jiv::proto::records::testing {

/// The compact re-encoding of `text` read as the record `record` ("AgentRow",
/// "PaneList" for a list of PaneInfo, ...) through `form`'s reader, or its error.
/// Form::value parses the text first and reads the parsed value.
Result<std::string, std::string> reencode(std::string_view record, std::string_view text, Form form);

/// Every record name `reencode` knows.
std::vector<std::string_view> record_names();

}  // namespace jiv::proto::records::testing
