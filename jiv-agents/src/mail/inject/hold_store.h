#pragma once
// The hold store: where a session's hold clock and parked payloads live, and
// how a session is named there. Every call resolves its places afresh.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::mail_hold {

/// The hold root: JIV_HOME unchanged when set, else the configured absolute
/// `paths.state_dir` of `~/.jiv/config.toml` ("~/" joined onto HOME), else `~/.jiv`.
std::filesystem::path state_root();

/// The identity key of a session token: a token longer than 3 bytes that
/// begins "ses_" unchanged, any other lower-cased.
std::string identity_key(std::string_view token);

/// Whether a key may name a file in the hold directory: only the letters,
/// digits and "-_." a session id or name holds, never a leading dot, so no key
/// names a place outside the hold directory.
bool key_is_storable(std::string_view key);

/// `mail-hold` in the hold root.
std::filesystem::path hold_dir();

/// The clock file of a key; none for a key that is not storable.
std::optional<std::filesystem::path> hold_sidecar_path(std::string_view key);

/// The park directory of a key; none for a key that is not storable.
std::optional<std::filesystem::path> parked_dir(std::string_view key);

}  // namespace jiv::mail_hold
