#pragma once
// The incident cutover's bundle: a manifest naming every SQLite store of a
// state root with its verified row counts, and the restore that installs the
// bundle's stores into this machine's state root. Nothing is touched until the
// daemon is down, the bundle is this user's and this state root's, and every
// backup still verifies; a store that fails to install gets its old files back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::store_conn {
class Conn;
}

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::cutover {

using TableCounts = std::map<std::string, std::int64_t>;

struct StoreEntry {
  std::string rel;  ///< the store's path under the state root, components joined with "/"
  TableCounts tables;
};

struct Manifest {
  uint32_t version = 1;
  std::string created_at;
  std::string user;
  std::string state_root;
  uint64_t incident_generation = 0;
  std::vector<StoreEntry> stores;
};

/// Reads a manifest; every key is required ("missing field `…`"), unknown keys are ignored.
Result<Manifest, std::string> parse_manifest(std::string_view text);

/// Pretty-printed with two-space indentation and no trailing newline.
std::string manifest_text(const Manifest& m);

/// The path's components joined with "/" (invalid UTF-8 replaced).
std::string rel_string(const std::filesystem::path& p);

/// The path with `suffix` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& p, const std::string& suffix);

/// An integrity check that must read "ok", then every user table's row count.
Result<TableCounts, std::string> verify_copy(store_conn::Conn& c);

/// The SQLite stores under `root` (regular files named *.db, *.sqlite or
/// *.sqlite3 that carry the SQLite header; links are not followed), relative to
/// it. The top-level `cutover` and `cargo-build` directories and `bundle` itself
/// are not entered.
std::vector<std::filesystem::path> discover_stores(const std::filesystem::path& root,
                                                   const std::filesystem::path& bundle);

/// Copies every store of `root` into `bundle`/stores with SQLite's online backup,
/// verifies each copy against its source's row counts and writes manifest.json.
/// The bundle holds every store of the state root, so it is owner-only: its
/// directories 0700, its files 0600. The first store that fails ends it.
Result<Manifest, std::string> snapshot(const std::filesystem::path& root, const std::filesystem::path& bundle,
                                       uint64_t generation);

/// The options of `save`.
struct SaveArgs {
  std::optional<std::string> out;   ///< the bundle directory; none: a new stamp's under the state root
  uint64_t idle_timeout = 600;      ///< seconds the idle wait may take
  std::vector<std::string> ignore;  ///< agents whose replies are not waited for
};

/// The words after `save`; the error text names the word at fault.
Result<SaveArgs, std::string> parse_save(std::span<const std::string> words);

/// The clock and the pause of the idle wait (the real ones unless a test gives its own).
struct IdleWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> pause;
};

/// Waits, reading the registry at once and then every 2 seconds, until no row
/// but an ignored one is spawning, busy or restarting; the number of registry
/// rows, or why idle could not be shown (the registry unreadable, or rows still
/// mid-reply when the time-out has passed, named in registry order).
Result<size_t, std::string> wait_idle(const paths::AgentsHome& home, const std::vector<std::string>& ignore,
                                      uint64_t idle_timeout_secs, const IdleWaitClock& clock = {});

/// The save's receipt on stdout: the bundle, one row per store, and the steps
/// for the target machine.
void print_save_receipt(const std::filesystem::path& root, const std::filesystem::path& bundle, const Manifest& m);

/// Holds the fleet still, stops the daemon and writes a verified bundle: the
/// words after `save`; the exit code. Once the incident is armed it stays armed,
/// whatever happens after.
int save(std::span<const std::string> words);

/// The usage line, on stdout.
void usage();

/// Installs a bundle's stores: the words after `restore`; the exit code.
int restore(std::span<const std::string> words);

/// The words after `cutover`; the exit code.
int run_cutover(std::span<const std::string> words);

}  // namespace jiv::cutover
