#pragma once
// The install directory and its markers, the read-only probes every leg of the
// update asks (`git`, PATH), the cargo home with the programs installed in it,
// the triad's names, and the `cargo install` runner.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::doctor_update {

/// `install` under the state root.
std::filesystem::path install_dir();

/// The source pin's cache file, `source-path`, in the install directory.
std::filesystem::path cache_file();

/// The source pin's companion record, `source-pin.json`, in the install directory.
std::filesystem::path companion_file();

/// The `installed-rev` marker in the install directory.
std::filesystem::path installed_rev_file();

/// The retired `installed-rust-rev` marker, which the update deletes.
std::filesystem::path retired_rust_marker_file();

/// A marker's value, trimmed; nothing when it is missing, unreadable or blank.
std::optional<std::string> read_marker(const std::filesystem::path& path);

/// Replaces the marker with `value` and one newline, through `.{name}.{pid}.tmp`
/// beside it and a rename, creating its directory first.
Result<void, std::string> write_marker(const std::filesystem::path& path, const std::string& value);

/// `git -C dir words...` with the null device as input and no time limit: its
/// standard output as lossy UTF-8, trimmed; nothing when it could not run, failed, or said nothing.
std::optional<std::string> git_in(const std::filesystem::path& dir, const std::vector<std::string>& words);

/// The first directory of PATH holding a regular file `name` (links followed,
/// execute bits not checked), joined with the name; nothing without PATH or a match.
std::optional<std::filesystem::path> on_path(const std::string& name);

/// Where cargo installs: CARGO_HOME when set, else `.cargo` under HOME, else `/.cargo`.
std::filesystem::path cargo_default_home();

/// `bin/name` in the cargo home, when it is a regular file.
std::optional<std::filesystem::path> cargo_bin(const std::string& name);

/// The triad's program names, front program first.
std::vector<std::string> triad_names();

/// The directory above `p` (a trailing separator ignored); nothing for a root
/// or a bare name, which have none to stand in.
std::optional<std::filesystem::path> parent_dir(const std::filesystem::path& p);

/// The last commit touching `crates/` in the checkout above `src` (its `cli`
/// directory); nothing when `src` has no parent or git says nothing.
std::optional<std::string> rust_subtree_rev(const std::filesystem::path& src);

/// Runs `cargo args...` on this terminal and waits: its exit code, or 1. Without
/// a RUSTC_WRAPPER of the caller's, the checkout's own wrapper script (when it is
/// a regular file) is handed to the child as its RUSTC_WRAPPER.
int run_cargo_install(const std::filesystem::path& src, const std::vector<std::string>& args);

}  // namespace jiv::doctor_update
