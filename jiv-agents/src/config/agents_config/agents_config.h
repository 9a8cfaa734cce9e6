#pragma once
// Settings from `config.toml` files: which files apply to a directory and in
// which order, key lookup, deep merge, scalar text, and the state root.
//
// Nothing here writes or caches, and no lookup fails: every lookup reads the files
// again and a file that cannot be used is passed over in silence. Defaults belong
// to the getters that sit on top of these lookups. The one refusal is the state
// root's fence for store paths the doors are given.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::agents_config {

namespace fs = std::filesystem;

class ConfigValue;

/// A TOML table: keys to values.
using ConfigTable = std::map<std::string, ConfigValue>;
/// A TOML array.
using ConfigArray = std::vector<ConfigValue>;

/// A TOML date, time or date-time, kept as its TOML text.
struct ConfigDateTime {
  std::string text;  ///< e.g. "1979-05-27T07:32:00Z"
  bool operator==(const ConfigDateTime&) const = default;
};

/// One TOML value; the seven kinds stay apart (an integer is never a float).
class ConfigValue {
 public:
  using Variant = std::variant<std::string, int64_t, double, bool, ConfigDateTime, ConfigArray, ConfigTable>;

  ConfigValue() : v_(ConfigTable{}) {}
  ConfigValue(std::string s) : v_(std::move(s)) {}
  ConfigValue(const char* s) : v_(std::string(s)) {}
  ConfigValue(int64_t i) : v_(i) {}
  ConfigValue(int i) : v_(static_cast<int64_t>(i)) {}
  ConfigValue(double d) : v_(d) {}
  ConfigValue(bool b) : v_(b) {}
  ConfigValue(ConfigDateTime t) : v_(std::move(t)) {}
  ConfigValue(ConfigArray a) : v_(std::move(a)) {}
  ConfigValue(ConfigTable t) : v_(std::move(t)) {}

  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_integer() const { return std::holds_alternative<int64_t>(v_); }
  bool is_float() const { return std::holds_alternative<double>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_datetime() const { return std::holds_alternative<ConfigDateTime>(v_); }
  bool is_array() const { return std::holds_alternative<ConfigArray>(v_); }
  bool is_table() const { return std::holds_alternative<ConfigTable>(v_); }

  /// The text, when this is a text.
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  /// The integer, when this is an integer.
  std::optional<int64_t> as_integer() const;
  /// The float, when this is a float (an integer is not converted).
  std::optional<double> as_float() const;
  /// The boolean, when this is a boolean.
  std::optional<bool> as_bool() const;
  /// The date-time, when this is one.
  const ConfigDateTime* as_datetime() const { return std::get_if<ConfigDateTime>(&v_); }
  /// The elements, when this is an array.
  const ConfigArray* as_array() const { return std::get_if<ConfigArray>(&v_); }
  /// The members, when this is a table.
  const ConfigTable* as_table() const { return std::get_if<ConfigTable>(&v_); }
  /// The members, when this is a table (mutable).
  ConfigTable* as_table() { return std::get_if<ConfigTable>(&v_); }
  /// The value at `key` when this is a table holding it.
  const ConfigValue* get(const std::string& key) const;

  /// The underlying variant.
  const Variant& variant() const { return v_; }

  bool operator==(const ConfigValue& o) const { return v_ == o.v_; }

 private:
  Variant v_;
};

/// A key path walked from a document's top-level table, e.g. {"agents", "reap", "roster_scope"}.
using KeyPath = std::vector<std::string>;

/// Parses TOML text into its top-level table; nothing when it is not a valid document.
std::optional<ConfigValue> parse_document(std::string_view text);

/// The candidate `config.toml` files for `start`, most specific first, global last.
std::vector<fs::path> config_candidates(const fs::path& start);

/// True when `p` lies under one of the `JIV_CONFIG_SEARCH_ROOT` ceilings (or no ceiling is set).
bool within_search_ceiling(const fs::path& p);

/// The global `config.toml`, if there is one.
std::optional<fs::path> global_config_path();

/// The value at `key` in the first candidate that has it, or nothing.
std::optional<ConfigValue> config_lookup(const fs::path& start, const KeyPath& key);

/// The value at `key` in the global file alone, or nothing; an empty key gives nothing.
std::optional<ConfigValue> config_lookup_global(const KeyPath& key);

/// The value at `key` deep-merged across all candidates (more specific wins); empty key merges documents.
std::optional<ConfigValue> config_value_deep(const fs::path& start, const KeyPath& key);

/// `overlay` merged over `base`: tables key by key at every depth, anything else replaced whole.
ConfigValue deep_merge_toml(const ConfigValue& base, const ConfigValue& overlay);

/// The merged document of the candidates (as `config_value_deep(start, {})`) holding
/// only the values at the `keep` paths and the tables on the way to them, for a
/// reader that reads a few parts of every file: the rest of each file is parsed
/// but never converted. Every lookup under a kept path answers as in the whole
/// merged document.
std::optional<ConfigValue> config_document_for(const fs::path& start, std::span<const KeyPath> keep);

/// `config_lookup` of each key, with every candidate read and parsed at most once;
/// only the values found are converted.
std::vector<std::optional<ConfigValue>> config_lookups(const fs::path& start, std::span<const KeyPath> keys);

/// The table at `table` merged one level deep across the candidates (first file wins per key).
std::optional<ConfigTable> config_table_merged(const fs::path& start, const KeyPath& table);

/// The scalar at `agents.<key>` as text, from the first candidate that has a scalar there.
std::optional<std::string> resolve_agents_value(const fs::path& start, const std::string& key);

/// The text form of a scalar (text trimmed and ASCII lower-cased); nothing for date-times, arrays, tables.
std::optional<std::string> scalar_to_string(const ConfigValue& v);

/// `agents.<key>` as a positive whole number of seconds, else `fallback`.
uint64_t positive_seconds(const fs::path& start, const std::string& key, uint64_t fallback);

/// A configured duration as a positive count of seconds: an integer, or a text
/// (trimmed) holding a signed decimal with an optional lower-case `s`, `m`, `h`
/// or `d`; nothing for any other value, a product past the signed 64-bit range,
/// or a result of 0 or less. The one duration grammar every duration reader shares.
std::optional<uint64_t> parse_duration_to_seconds(const ConfigValue& value);

/// Prints, once per process, the warning that `JIV_CONFIG` names a YAML file read as TOML.
void warn_once_if_yaml(const fs::path& config);

// ---- state root ----

/// The state root for `start`: JIV_STATE_DIR, else config `state_dir`, else ~/.jiv; nothing without HOME.
std::optional<fs::path> state_dir(const fs::path& start);
/// `state_dir(start)` for a reader that already holds the configured `state_dir`
/// value (`config_lookup(start, {"state_dir"})`, or the merged document's, which
/// is the same value), so the files are not read again.
std::optional<fs::path> state_dir(const fs::path& start, const ConfigValue* configured);

/// Why a store path a door was given is refused.
struct StoreFenceError {
  std::string text;  ///< "{what} path {p} lies outside the state root {root}", or that it cannot be checked
  std::string message() const { return text; }
};

/// `p` made absolute against the working directory, when it lies inside the state
/// root (`state_dir` of the working directory, both normalised, links followed, so
/// ".." or a link cannot lead out). Every door that takes a store path from its
/// request or a flag asks this first; `what` names the path in the refusal.
Result<fs::path, StoreFenceError> store_path_inside_state_root(const fs::path& p, std::string_view what);

/// A configured location ("~/x", absolute, or relative to `base`) as a path; nothing for "~/" without HOME.
std::optional<fs::path> resolve_state_path(const std::string& value, const fs::path& base);

/// The machine-wide locks directory: JIV_STATE_DIR/locks, else ~/.jiv/locks, else nothing.
std::optional<fs::path> machine_locks_dir();

/// The `state-root` verb: prints the resolved state root; returns the exit code.
int run_state_root_probe(std::span<const std::string> args);

}  // namespace jiv::agents_config
