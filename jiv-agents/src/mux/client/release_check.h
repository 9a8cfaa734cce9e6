#pragma once
// Whether a newer release of the installed jiv package exists, asked of the
// installer that put it there (Homebrew, else uv), and the upgrade the update
// menu starts. Every installer command is an argv vector with a time bound and
// a cap on the bytes it may hand back; every failure comes back as a value.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "base/text/ansi.h"
#include "mux/view/update_records.h"

namespace jiv::client::release_check {

/// The installed and the latest version.
using Versions = std::pair<std::string, std::string>;
/// An error text, none (no newer version), or the two versions.
using Parsed = Result<std::optional<Versions>, std::string>;

/// How the package was installed: through Homebrew, and the uv program found (if any).
struct InstallerFacts {
  bool brew_install = false;
  std::optional<std::string> uv;
};
/// The facts of this machine: the front end's script resolved into a Homebrew
/// Cellar of the jiv formula, and uv as the bootstrap finds it. Blocking.
InstallerFacts installer_facts();

/// The probe on the facts given: Homebrew alone decides a Homebrew install;
/// else uv, when there is one and its receipt says the package came from an index.
ReleaseOutcome probe_release_with(const InstallerFacts& facts);
/// `probe_release_with` on this machine's `installer_facts`.
ReleaseOutcome probe_release();

/// Bytes of an installer's output kept; the rest is read and dropped.
inline constexpr size_t kOutputCap = 1 << 20;

/// Runs `program` with `args` (standard input from the null device) under
/// `timeout`: its standard output as text (invalid UTF-8 replaced), else
/// "timed out after {}s", the system error, or "exit {}" (-1 for a signal).
Result<std::string, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout);

/// The installers' colour codes come out as every other tool's do.
using text::strip_ansi;

/// The JSON of `brew outdated --json=v2 --formula jiv`.
Parsed parse_brew_outdated(std::string_view text);
/// Whether uv's receipt says the jiv requirement came from a package index; none when it cannot tell.
std::optional<bool> receipt_is_index(std::string_view toml);
/// The text of `uv tool list --outdated`: the first row of the jiv tool.
Parsed parse_uv_outdated(std::string_view text);

inline constexpr std::chrono::seconds kProbeTimeout{20};
inline constexpr std::chrono::seconds kUpgradeTimeout{300};

/// Receives the upgrade's one result line; false when nobody listens any more.
using Sender = std::function<bool(std::string)>;
/// Upgrades through Homebrew (`via_brew`) or uv and sends one line: "upgrade ok: {tail}",
/// "upgrade failed (exit {}): {tail}", "upgrade failed ({command}): {error}" or
/// "upgrade timed out after 300s"; the tail is the last non-empty line of its output.
/// Blocking; `find_uv` is asked for the uv program (none takes "uv" from the search path).
void run_upgrade_verb(bool via_brew, const Sender& send,
                      const std::function<std::optional<std::string>()>& find_uv = {});

/// The digest of a release's Markdown body: at most 10 kept lines, the lead
/// section and at most five titled ("### ") ones, no section without lines.
Digest parse_release_body(std::string_view markdown);
/// The digest of a release record's string "body"; none when there is no such body or nothing worth keeping.
std::optional<Digest> parse_release_json(std::string_view text);
/// The digest of version `version` fetched from the release source with curl
/// under 10 seconds; empty when anything fails.
Digest fetch_release_notes(const std::string& version);
/// An `Available` outcome with the notes of its latest version, fetched once
/// per version while the fetch gives something; other outcomes as they came.
ReleaseOutcome attach_notes(ReleaseOutcome outcome);

}  // namespace jiv::client::release_check
