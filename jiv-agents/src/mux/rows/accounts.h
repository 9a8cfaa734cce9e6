#pragma once
// The operator's isolated accounts: account records that name a configuration
// directory of their own, under which that account's daemon roster and
// transcripts live.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::agents_view {

/// (account id, its configuration directory after tilde expansion).
using IsolatedAccount = std::pair<std::string, std::filesystem::path>;

/// The accounts one configuration text declares, in record order: `accounts.records`,
/// else `providers.records` when the text has no `accounts` at all; a record counts
/// with a non-empty text `id` and a `config_dir` that is not blank.
std::vector<IsolatedAccount> parse_isolated_dirs(std::string_view text, const std::optional<std::string>& home);

/// The isolated accounts of the global configuration file (beside
/// `JIV_GLOBAL_SETTINGS_PATH`, else `~/.jiv/config.toml`), the first record of an id
/// winning. A project file is not read: its directory would choose where the
/// account's commands and transcripts are looked for.
std::vector<IsolatedAccount> isolated_account_dirs();

/// The directory of the isolated account with exactly that id, read anew.
std::optional<std::filesystem::path> account_config_dir(std::string_view id);

/// (account id, its `daemon/roster.json`), in the accounts' order.
std::vector<IsolatedAccount> isolated_roster_paths();

/// The account each live worker of an isolated account's roster runs in: worker
/// id to (account id, that account's configuration directory). An account whose
/// roster cannot be read or parsed adds nothing; the first account listing an id wins.
std::map<std::string, IsolatedAccount> roster_accounts();

}  // namespace jiv::agents_view
