#pragma once
// The `store` table of the global configuration, read afresh on each call; the
// public configured() and share_backlog() keep the first reading per process.

#include <optional>

#include "journal/store_remote/store_remote.h"

namespace jiv::store_remote::settings {

/// `store.remote_url` and `store.remote_token` as a client: nothing when the URL
/// is unset, else what Remote::parse makes of them.
Result<std::optional<Remote>, RemoteError> read_remote();

/// `store.share_backlog`: true only for the TOML boolean true.
bool read_share_backlog();

}  // namespace jiv::store_remote::settings
