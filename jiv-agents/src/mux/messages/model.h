#pragma once
// The Messages board's model: the document `jiv-agents mail-threads --format
// json` prints, fetched in the background under a bound; a cheap stamp of the
// chats store so the board fetches again only when mail changed; the last good
// document kept for the process, so a board opened again shows it at once; and
// the record of the last fetch with the status line it gives.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace jiv::messages_model {

using Json = nlohmann::ordered_json;

/// How long a gather may run before its child is killed.
inline constexpr std::chrono::seconds kGatherBound{30};

/// A gather's end: the board document, or one line saying why there is none.
struct GatherResult {
  std::variant<std::shared_ptr<const Json>, std::string> value;
  bool ok() const { return value.index() == 0; }
  const Json& board() const { return *std::get<0>(value); }
  const std::string& error() const { return std::get<1>(value); }
};

/// Runs `program mail-threads --format json` (the program found on the search
/// path when it has no "/"), blocking until it ends or `bound` passes.
GatherResult gather(const std::string& program = "jiv-agents", std::chrono::seconds bound = kGatherBound);

/// The chats store's stamp: its entries, the bytes of their `messages.jsonl`
/// files and the newest of those files' modification times.
struct Fingerprint {
  std::uint64_t entries = 0, bytes = 0, newest = 0;
  bool operator==(const Fingerprint&) const = default;
};
/// The chats directory: `paths.chats` of the working directory's then the
/// home's `.jiv/config.toml`, else `chats` in the state directory.
std::string chats_dir();
/// The stamp of `chats_dir()`; none when it cannot be listed.
std::optional<Fingerprint> store_fingerprint();
/// The stamp of `dir`; none when it cannot be listed.
std::optional<Fingerprint> fingerprint_of(const std::string& dir);

/// The last remembered document, shared; none before the first.
std::shared_ptr<const Json> cached();
/// Keeps `board` as the process's last good document.
void remember(std::shared_ptr<const Json> board);

/// The board's record of its last fetch.
struct MessagesSnapshot {
  std::optional<std::uint64_t> failed_at;
  std::optional<std::string> error;
  std::shared_ptr<const Json> board;
  /// The status line at `now_secs`: "not read", the error with its age, "stale: " and the error, or empty.
  std::string error_line(std::uint64_t now_secs) const;
};

}  // namespace jiv::messages_model
