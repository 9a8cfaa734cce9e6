#pragma once
// Ending an OpenCode session's life on the serve daemon: removal, and the
// archive mark read back to prove it was stored. Neither starts a server.

#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::opencode_serve {

/// What an archive request found.
enum class ArchiveOutcome { Archived, AlreadyArchived, NotFound, NotApplied };

/// Removes the session; a non-2xx answer is an error text.
Result<void, std::string> delete_session(std::string_view base_url, std::string_view token,
                                         std::string_view session_id);

/// Marks the session archived and reads the mark back.
Result<ArchiveOutcome, std::string> archive_session(std::string_view base_url, std::string_view token,
                                                    std::string_view session_id);

/// True when the session record's "time"."archived" is present and not null.
bool is_archived(std::string_view body);

}  // namespace jiv::opencode_serve
