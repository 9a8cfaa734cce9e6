#pragma once
// The published CI builds: one archive per `crates/` revision and platform in
// the "bin-cache" release, with its SHA-256 beside it. A build is installed only
// after its digest matched and its own `jiv-agents version --json` reported the
// wanted, clean revision; nothing here ever compiles. The triad sync then copies
// a fresh triad into every other place the triad runs from.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "install/doctor_update/io.h"

namespace jiv::update_prebuilt {

/// The fixed platform word of the published archives.
inline constexpr const char* kPlatform = "macos-x64";

/// JIV_RELEASE_REPO as it is when set (empty too), else the built-in repository.
std::string release_repo();

/// The address of the release source's REST service in force (no trailing slash).
std::string api_base();

/// The download address of the archive of `rev` for `platform`.
std::string asset_url(const std::string& rev, const std::string& platform);

/// Downloads `url` to `dest` with curl (bounded by curl to 45 s); refuses a
/// base that is neither https nor a loopback http address before curl runs.
Result<void, std::string> curl_to(const std::string& url, const std::filesystem::path& dest);

/// The revision of the newest published archive for `platform`; nothing when none is published.
Result<std::optional<std::string>, std::string> newest_published(const std::string& platform);

/// Downloads, checks, unpacks and proves the build of `rev` under `staging_root`:
/// the unpacked program directory (its parent, the staging directory, for the
/// caller to remove), or the error, with the staging directory removed.
Result<std::filesystem::path, std::string> fetch(const std::string& rev, const std::filesystem::path& staging_root);

/// Runs `dir/jiv-agents version --json` in a scrubbed environment and checks it reports `rev`, clean.
Result<void, std::string> proves_rev(const std::filesystem::path& dir, const std::string& rev);

/// Moves the triad and `jiv` from `unpacked` into `bindir`, each by a rename of a staged copy.
Result<void, std::string> swap_into(const std::filesystem::path& unpacked, const std::filesystem::path& bindir);

/// Installs the published build of `rev` into `bindir` (dry: says what it would download).
Result<void, std::string> deploy_prebuilt(const std::string& rev, const std::filesystem::path& bindir, bool dry_run,
                                          doctor_update::Streams io);

/// Installs the newest published build when `source_rev` has none yet:
/// "waiting-ci", "failed" or "installed-newest-published".
std::string install_newest_published_arm(const std::string& source_rev, const std::filesystem::path& cargo_home,
                                         const std::string& observed_rev, std::vector<std::string>& failed_steps,
                                         doctor_update::Streams io);

/// Copies the triad in `source_dir` into every other triad location; the error
/// line when a copy or rename failed, nothing otherwise.
std::optional<std::string> sync_triad(const std::filesystem::path& source_dir, bool dry_run, doctor_update::Streams io);

}  // namespace jiv::update_prebuilt
