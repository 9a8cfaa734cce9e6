#pragma once
// The five records a history question is answered from, loaded once and before
// any matching: each stands or fails alone, and a failure is kept as the text
// the card shows in place of what that record would have said.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "history/agents_history/records.h"

namespace jiv::agents_history {

/// The command line's paths.
struct Paths {
  std::string target;
  std::filesystem::path graph, ledger, events, agents_home;
  std::optional<std::string> repo_slug;
};

/// One reap receipt file as loaded.
struct Receipt {
  std::filesystem::path path;
  Json document;
};

/// A source's records, or why it could not be loaded.
template <typename T>
using Loaded = std::variant<std::vector<T>, std::string>;

struct Sources {
  Loaded<Json> registry;
  Loaded<Receipt> receipts;
  Loaded<Json> graph;
  Loaded<Json> ledger;
  std::vector<Json> events;  ///< never fails: an unreadable journal gives none
  std::optional<std::string> repo_slug;
};

/// The records of a source that loaded; none for one that failed.
template <typename T>
const std::vector<T>* rows_of(const Loaded<T>& source) {
  return std::get_if<std::vector<T>>(&source);
}
/// The error text of a source that failed.
template <typename T>
const std::string* error_of(const Loaded<T>& source) {
  return std::get_if<std::string>(&source);
}

Sources load_sources(const Paths& paths);

/// The rows of one JSON document: the document itself when it is an array, else
/// its `key` array; otherwise the error text.
Loaded<Json> read_rows(const std::filesystem::path& path, std::string_view key);

/// Every line of JSON-lines text that parses, in order; blank and broken lines skipped.
std::vector<Json> parse_json_lines(std::string_view text);

}  // namespace jiv::agents_history
