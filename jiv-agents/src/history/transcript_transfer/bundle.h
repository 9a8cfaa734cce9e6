#pragma once
// The transcript bundle: one harness session's transcript with its metadata and
// origin record in one byte string ("JIVS1", then length-prefixed meta, transcript
// and origin sections), and its placement into the same harness store on the
// receiving machine, where nothing existing is ever written through or replaced.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "registry/identity/session_origin.h"

namespace jiv::transcript_transfer {

/// A bundle's metadata; the fields are also its JSON keys, in this order.
struct BundleMeta {
  uint32_t version = 1;    ///< the bundle format; the writer puts 1
  std::string harness;     ///< the store the transcript came from: "claude" or "codex"
  std::string session_id;  ///< the harness session id as the sender typed it
  std::string branch;      ///< the sender's git branch; may be empty
  std::string rel;         ///< the transcript's path below its store root, "/"-separated
  bool operator==(const BundleMeta&) const = default;
};

/// A parsed bundle; `transcript` views the parsed input.
struct Parsed {
  BundleMeta meta;
  std::string_view transcript;
  std::optional<session_origin::SessionOrigin> origin;
};

/// The magic that opens every bundle.
inline constexpr std::string_view kMagic = "JIVS1\n";

/// The bundle bytes of `meta`, the transcript and the origin record when given;
/// an error only when the JSON writer fails.
Result<std::string, std::string> build_envelope(const BundleMeta& meta, std::string_view transcript,
                                                const std::optional<session_origin::SessionOrigin>& origin);

/// Reads a bundle: the header, bounds, meta, version and origin checks in that
/// order, the first failing one deciding the error text.
Result<Parsed, std::string> parse_envelope(std::string_view bytes);

/// Places the transcript in its store on this machine, printing its own lines
/// (the results on `out`, each refusal as one line on `err`); true on success.
bool place_bundle(const BundleMeta& meta, std::string_view transcript,
                  std::optional<session_origin::SessionOrigin> origin, std::ostream& out, std::ostream& err);

/// Where a session's transcript is: its path, its store and the path below the store.
struct Located {
  std::filesystem::path path;
  std::string store;
  std::filesystem::path rel;
};

/// Finds the transcript of `session_id` in the Claude projects or Codex sessions.
Result<Located, std::string> locate(std::string_view session_id);

/// The git branch of the current directory, trimmed; empty outside a repository,
/// when git cannot start or does not answer within 10 s.
std::string current_branch();

/// Splits each "--name=value" word into "--name" and "value"; other words pass unchanged.
std::vector<std::string> expand_eq(const std::vector<std::string>& words);

}  // namespace jiv::transcript_transfer
