#pragma once
// What `resume <name>` can still say when no registry row carries the name: the
// reap receipts a removal left in the agents home keep the row's identity and the
// command that resumes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::resume_receipt {

/// The hint of the receipts in `agents_home`/reap-receipts matching `name` (its
/// session id, short id or row name, ASCII case and surrounding space ignored):
/// one receipt's identity and resume command, or the list of the ambiguous ones.
/// Every line ends with a newline; nothing when no receipt matches or none reads.
std::optional<std::string> resume_hint(const std::filesystem::path& agents_home, std::string_view name);

}  // namespace jiv::resume_receipt
