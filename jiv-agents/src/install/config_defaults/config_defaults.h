#pragma once
// `jiv config get --defaults`: every key of the embedded configuration reference
// with its default, the value in force and its source; and the reading service
// over the project and global config.toml files.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::config_defaults {

namespace fs = std::filesystem;

/// A dotted key's value, copied out of a parsed document so the maps outlive
/// the documents they came from.
struct Value {
  std::string rendered;       ///< `render` of the value
  std::string canonical;      ///< type tag and TOML text, for equality of type and contents
  std::optional<std::string> text;  ///< the value when it is a TOML text
  bool operator==(const Value& o) const { return canonical == o.canonical; }
};

using FlatMap = std::map<std::string, Value>;

struct Row {
  std::string key;
  std::string default_text;
  std::string value;
  std::string source;  ///< "project", "global" or "default"
  bool operator==(const Row&) const = default;
};

struct Example {
  FlatMap defaults;
  std::vector<std::string> unset;  ///< in text order
};

/// The arguments after "config get" when every further word is --defaults,
/// --json or -J (and --defaults is among them); nothing otherwise.
std::optional<std::vector<std::string>> classify(std::span<const std::string> args);

/// Prints the listing for the words `classify` gave; the exit code.
int run(std::span<const std::string> words);

/// The rows of every reference key, given the files that exist.
Result<std::vector<Row>, std::string> inventory(const std::optional<fs::path>& global,
                                                 const std::optional<fs::path>& project);

/// The reference's defaults and its unset keys (parsed once).
const Example& example_inventory();

/// Nothing for a missing file; the flat map of its contents; or an error text.
Result<std::optional<FlatMap>, std::string> read_flat(const fs::path& path);

/// A value from the TOML text of one value ("6", "\"strict\"", "[1, 2]"); an error
/// text when it is not one.
Result<Value, std::string> parse_value(std::string_view toml_text);

/// True unless the reference gives `key` a default equal to `value` (same type and contents).
bool differs(std::string_view key, const Value& value);

/// `JIV_REPO_ROOT` when set and not empty (as it stands), else the nearest of the
/// working directory and its ancestors holding a `.git` entry, else ".".
fs::path repo_root();

/// `.jiv/config.toml` under `repo_root()`.
fs::path project_config_path();

/// `config.toml` in the state root.
fs::path global_config_path();

/// The text value of `key` in the project file, else in the global file.
std::optional<std::string> lookup_key(std::string_view key);

namespace key_set {
/// True when the file sets `key`; a file that cannot be read or parsed counts as setting it.
bool file_sets(const fs::path& path, std::string_view key);
}  // namespace key_set

namespace lookup {
/// The text value of `key` in the file; nothing for any other type or any failure.
std::optional<std::string> file_value(const fs::path& path, std::string_view key);
}  // namespace lookup

}  // namespace jiv::config_defaults
