#pragma once
// The account of a spawn served by the seam: `--account ID` names a Claude login
// the operator configured, and the spawn runs with that login's configuration
// directory. The account is resolved before anything is claimed: an account no
// record names, one with no login to start from, or one the provider health holds
// rate-limited is refused with the line that names its fix.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/json_text/json_text.h"
#include "drivers/claude/claude_vault.h"

namespace jiv::front::door::account_seam {

/// An account the spawn may run under.
struct Resolved {
  std::string account;
  std::optional<std::filesystem::path> config_dir;  ///< none for the default login
};

/// A refused account: the lines for standard error, the exit code, and the
/// receipt a `--json` spawn prints on standard output.
struct Refused {
  int exit_code = 2;
  std::vector<std::string> lines;
  std::optional<json_text::Json> receipt;
};

/// Resolves `account` for a spawn run from `cwd`. `harness`, when known, is the
/// spawn's harness: accounts are Claude logins, so another harness is refused.
/// `ext` reads the keychain of the credential check.
std::variant<Resolved, Refused> resolve(const std::string& account, const std::optional<std::string>& harness,
                                        const std::filesystem::path& cwd, claude_vault::External& ext);

/// Gives this process (and so the harness it starts) the account: its
/// configuration directory in CLAUDE_CONFIG_DIR, the account and where it came
/// from ("caller" for the spawn's own flag, "config" for a configured one).
void apply(const Resolved& r, const std::string& source);

}  // namespace jiv::front::door::account_seam
