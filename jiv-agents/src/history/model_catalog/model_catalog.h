#pragma once
// Where the system keeps its state, and the local copy of the public model
// catalog: when it is due, how a fresh copy is downloaded and installed (only
// a whole, valid document ever replaces it), and how it is read back.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::model_catalog {

/// `JIV_STATE_DIR` when set and not empty, else `.jiv` under `HOME`, else `.jiv`.
std::filesystem::path state_dir();

/// `cache/models-dev.json` under the state directory.
std::filesystem::path cache_file(const std::filesystem::path& state_dir);

/// A copy is stale when it cannot be stat-ed or is more than 24 hours older than
/// `now`; a copy from the future is fresh.
bool is_stale(const std::filesystem::path& cache, std::chrono::system_clock::time_point now);

/// Checks the cache's age (one metadata read) and, when it is due, starts a
/// refresh in the background and returns at once; true when one was started.
/// One refresh runs at a time in a process: a due check during one starts none.
bool refresh_if_stale(const std::filesystem::path& state_dir);

/// The download and install, whose outcome is the refresh's own.
Result<void, std::string> refresh(const std::filesystem::path& state_dir);

/// The catalog address: `[model_catalog] url` of the global `config.toml`, else the public service's.
std::string catalog_url();

/// `curl` fetching the catalog address into `temporary`, the whole transfer bounded by `max_seconds`.
Result<void, std::string> fetch_to(const std::filesystem::path& temporary, int max_seconds = 20);

/// Moves a download that parses whole as a catalog over the cache; any failure removes the download.
Result<void, std::string> install_from(const std::filesystem::path& download, const std::filesystem::path& cache);

struct CatalogModel {
  std::optional<std::string> id, name;
};

struct CatalogProvider {
  std::string name;
  std::vector<std::string> env;
  std::optional<std::string> api, npm;
  std::map<std::string, CatalogModel> models;

  /// Each model's `id` when present and not empty, else its key.
  std::vector<std::string> model_ids() const;
};

/// Provider id to provider.
using Catalog = std::map<std::string, CatalogProvider>;

/// The document as a catalog, or "catalog unparseable: …".
Result<Catalog, std::string> parse(std::string_view text);

/// The cache under `state_dir`, or the note the launcher shows when it cannot be
/// read ("model catalog not fetched yet; reopen to retry (PATH)") or parsed.
Result<Catalog, std::string> load(const std::filesystem::path& state_dir);

/// The lower-cased host part of an address (a port or user part kept).
std::string host_of(std::string_view address);

}  // namespace jiv::model_catalog
