#pragma once
// The Claude account vault: copies of Claude Code's OAuth logins, one record per
// account, captured from the machine's live login, renewed before they expire and
// proven against the vendor's account profile. The store holds refresh tokens, so
// it is kept private (0700 directories, 0600 files) and a token never leaves the
// process except on a child's standard input.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::claude_vault {

namespace fs = std::filesystem;

/// The account a credential belongs to; `email` is never compared.
struct Principal {
  std::string account_uuid;
  std::string organization_uuid;
  std::optional<std::string> email;
  bool same_account(const Principal& o) const {
    return account_uuid == o.account_uuid && organization_uuid == o.organization_uuid;
  }
  bool operator==(const Principal&) const = default;
};

/// The parsed view of a credential blob (the object under `claudeAiOauth`).
struct OAuth {
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> access_token;   ///< trimmed, never empty
  std::optional<std::string> refresh_token;  ///< trimmed, never empty
};

/// The outcome of one action.
struct Receipt {
  std::string action;
  std::string verdict;
  std::optional<std::string> record;
  static Receipt make(std::string_view action, std::string_view verdict, std::optional<std::string> record) {
    return Receipt{std::string(action), std::string(verdict), std::move(record)};
  }
  bool operator==(const Receipt&) const = default;
};

/// A receipt with its exit code: 0 done, 1 I/O or outside service, 3 dead refresh token, 4 refused.
struct Outcome {
  int exit_code = 0;
  Receipt receipt;
};

struct Options {
  fs::path store;
  fs::path slot_dir;
  fs::path config_dir;
  std::optional<std::string> id;
  bool json = false;
  bool lock_held = false;
};

/// One running `claude`, with the configuration directory its environment names.
struct LiveClaude {
  std::optional<fs::path> config_dir;  ///< none when unset or unreadable
};

enum class ProfileFailure { rejected, unavailable, malformed };
enum class RefreshFailure { dead, unavailable, malformed };
using ProfileResult = std::variant<Principal, ProfileFailure>;
/// The token endpoint's answer as compact JSON text, or why there is none.
using RefreshResult = std::variant<std::string, RefreshFailure>;

/// A keychain read: the item's text, no such item, or a keychain that could not be read.
struct KeychainRead {
  enum class Kind { item, absent, failure } kind = Kind::absent;
  std::string text;
};

/// Everything the vault asks of the world outside its own files.
class External {
 public:
  virtual ~External() = default;
  virtual std::vector<LiveClaude> live_claude() = 0;
  /// Claude Code's interactive login; true when it exited 0.
  virtual bool login(const std::optional<fs::path>& config_dir, const std::optional<std::string>& email) = 0;
  virtual ProfileResult profile(const std::string& access_token) = 0;
  virtual RefreshResult refresh(const std::string& refresh_token) = 0;
  virtual KeychainRead keychain(const std::string& service) = 0;
  /// False on a machine without the macOS keychain, where every read is absent.
  virtual bool has_keychain() const { return true; }
};

/// Where the vendor's endpoints are and which OAuth client the refresh names.
/// None has a built-in value: a missing one makes its operation unavailable.
struct Endpoints {
  std::optional<std::string> profile_url;
  std::optional<std::string> token_url;
  std::optional<std::string> client_id;
};

/// The endpoints from the environment, else from the global configuration's
/// `[claude_vault]` table (`profile_url`, `token_url`, `client_id`).
Endpoints endpoints_from_settings();

/// The outside world through real programs: `claude`, `curl`, `security` and the process table.
class SystemExternal : public External {
 public:
#ifdef __APPLE__
  static constexpr bool kHasKeychain = true;
#else
  static constexpr bool kHasKeychain = false;
#endif
  /// `has_keychain` false answers every keychain read as absent, as on a machine
  /// without the macOS keychain.
  explicit SystemExternal(Endpoints endpoints, bool has_keychain = kHasKeychain)
      : endpoints_(std::move(endpoints)), has_keychain_(has_keychain) {}
  std::vector<LiveClaude> live_claude() override;
  bool login(const std::optional<fs::path>& config_dir, const std::optional<std::string>& email) override;
  ProfileResult profile(const std::string& access_token) override;
  RefreshResult refresh(const std::string& refresh_token) override;
  KeychainRead keychain(const std::string& service) override;
  bool has_keychain() const override { return has_keychain_; }

 private:
  Endpoints endpoints_;
  bool has_keychain_;
};

/// The unscoped keychain service, used by a `claude` run without CLAUDE_CONFIG_DIR.
inline constexpr const char* kUnscopedService = "Claude Code-credentials";

/// Parses a credential blob; none when it is not JSON or has no `claudeAiOauth` object.
std::optional<OAuth> oauth(std::string_view blob);
/// True when the blob parses and has an access or a refresh token.
bool has_credential(std::string_view blob);

/// The keychain service of a `claude` run with CLAUDE_CONFIG_DIR=`dir`; none when the path is not ASCII.
std::optional<std::string> scoped_service(const fs::path& dir);
/// True when one of the first four words of a command line names a file "claude".
bool looks_like_claude(std::string_view command);

/// One HTTPS answer: its status and the body as compact JSON text.
struct CurlReply {
  std::uint16_t status = 0;
  std::string body;
};
enum class CurlFailure { unavailable, malformed };
/// Reads `curl -w "\n%{http_code}"` output: the body, a newline, the status.
std::variant<CurlReply, CurlFailure> parse_curl_output(std::string_view out);
/// Runs `curl` with its whole request description, tokens included, on standard input.
std::variant<CurlReply, CurlFailure> curl_json(std::string_view config_text);
/// A value written inside double quotes of a curl configuration text.
std::string curl_quote(std::string_view value);
/// Every byte but unreserved ones as %XX.
std::string percent_encode(std::string_view value);
/// The principal of a 200 profile answer, else malformed; 401/403 rejected; other statuses unavailable.
ProfileResult principal_from_profile_reply(const CurlReply& reply);
/// The token answer of a 200 reply; 400/401 with `invalid_grant` dead; others unavailable.
RefreshResult refresh_from_reply(const CurlReply& reply);

/// The live credentials of a slot directory: distinct blob texts (scoped item,
/// unscoped item, `.credentials.json`), or "non-ascii-slot-dir" / "keychain-unavailable".
Result<std::vector<std::string>, std::string> slot_blobs(External& ext, const fs::path& dir);
/// The index of the blob with the latest expiry; the earliest on a tie; 0 when none has one.
std::size_t newest_blob(std::span<const std::string> blobs);
/// The principal named by a `meta.json` text; none when it names none.
std::optional<Principal> principal_from_meta_text(std::string_view meta);
/// The principal of `<store>/<id>/meta.json`, when readable and naming one.
std::optional<Principal> record_principal(const fs::path& store, const std::string& id);
/// The ids of the Claude records of `who`'s account, in ascending byte order.
std::vector<std::string> matching_records(const fs::path& store, const Principal& who);
/// Milliseconds since the epoch; 0 before the epoch.
std::int64_t now_ms();
/// The stored blob merged with a token answer; none when the answer lacks a usable token or lifetime.
std::optional<std::string> merge_refresh(std::string_view stored, std::string_view answer, std::int64_t now);
/// Writes a vault file: a 0600 temporary in a 0700 parent, synced and renamed over the target.
Result<void, std::string> atomic_write(const fs::path& path, std::string_view bytes);

/// True when `id` can name a record: one plain path component.
bool valid_record_id(std::string_view id);

/// The symlink-resolved form of `p`, or `p` itself when it cannot be resolved.
fs::path normalized_path(const fs::path& p);
/// True when a live `claude` may use `config_dir`: one names it, or one names no readable directory.
bool live_owner(External& ext, const fs::path& config_dir);

Outcome refresh_stored(External& ext, const fs::path& store, const std::string& id);

/// The state root the saved logins' health is read under: JIV_STATE_DIR, else
/// the configured `state_dir` (a leading "~/" under HOME), else ~/.jiv.
fs::path health_state_root(const fs::path& config_root);
/// The health of slot `id`'s saved login: "slot-owner" when its refresh token is
/// the live login's, else the verdict of `refresh_stored`; none when the vault
/// lock is held elsewhere (never waited for) or the live login cannot be read.
/// Tokens are compared in memory and never leave this function.
std::optional<std::string> stored_health_with(External& ext, const fs::path& config_root, const std::string& id);
/// The same through the real programs and the configured endpoints.
std::optional<std::string> stored_health_for(const fs::path& config_root, const std::string& id);
Outcome sync(External& ext, const Options& opts, std::ostream& err);
/// The one line that says why a login cannot be captured without a keychain,
/// and what the operator does instead with the slot directory `slot`.
std::string no_keychain_line(const fs::path& slot);
Outcome login(External& ext, const Options& opts, std::ostream& err);
Outcome execute(External& ext, const std::string& action, const Options& opts, std::ostream& err);

/// The verb after "vault": parses, prepares the store, locks it, acts, prints the
/// receipt; the exit code (2 for a usage error).
int run_with(External& ext, std::span<const std::string> words, std::ostream& out, std::ostream& err);
/// `run_with` on the real outside world and this process's streams.
int run(std::span<const std::string> words);

}  // namespace jiv::claude_vault
