#pragma once
// Single flight: an expensive read-only operation (in practice a `jiv` child
// command named by its argument list) runs at most once at a time across every
// process of the machine. The first caller takes a `flight:` claim, runs the
// operation and leaves its output in a flight record; callers that find the claim
// held wait for that record, and callers that find a recent enough record take it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jiv::single_flight {

/// How a run ended.
enum class FlightOutcome {
  Spawn,    ///< ran the operation itself without joining anybody (also the fallbacks)
  Cache,    ///< a fresh enough record was returned; nothing ran
  Join,     ///< another caller's record, written after this call began, was returned
  Timeout,  ///< the holder gave no record in time or vanished; this caller then ran the operation
};
/// "spawn", "cache", "join" or "timeout".
std::string_view outcome_word(FlightOutcome o);

/// What a run returns.
struct FlightResult {
  std::optional<std::string> output;  ///< the operation's standard output, or the record's text
  std::uint64_t waited_ms = 0;        ///< from the start of the run to its end, the operation included
  FlightOutcome outcome = FlightOutcome::Spawn;
};

/// A token kept as it is, or, when it holds a comma, its trimmed non-empty
/// comma-separated pieces sorted, deduplicated and joined with ",".
std::string normalize_token(std::string_view token);

/// "flight:" and the BLAKE3 digest (64 lower-case hex digits) of the normalized tokens joined by one space.
std::string flight_key(std::span<const std::string> tokens);
std::string flight_key(std::span<const std::string_view> tokens);

/// The flight record of `key`: ".jiv/flight/{encoded key}.json" under `root`.
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view key);

/// The record's `stdout` text, or none when the file is unreadable or malformed, older
/// than `max_age` (when given), or, with `check_not_before`, written before `not_before_ms`.
std::optional<std::string> read_record(const std::filesystem::path& path,
                                       std::optional<std::chrono::milliseconds> max_age, bool check_not_before,
                                       std::int64_t not_before_ms);

/// Writes the record of `output` atomically; output that is not UTF-8, and every failure, leave none.
void write_record(const std::filesystem::path& path, std::string_view output);

/// A new holder "single-flight:{pid}:{seq}": no two calls of one process share one.
std::string holder();

/// Journals the run's `single_flight_gate` event and returns its result.
FlightResult finish(std::string_view key, FlightOutcome outcome, std::optional<std::string> output,
                    std::chrono::steady_clock::time_point started, std::optional<std::string> note);

/// The operation: its standard output, or none when it failed.
using Operation = std::function<std::optional<std::string>()>;

/// Runs `op` as the flight of `key` under `root` (else the machine-wide claims root),
/// returns a record no older than `max_age`, or joins a running flight for up to
/// `join_budget`. Every failure falls back to running `op` on this thread.
FlightResult run_or_join_at(const std::optional<std::filesystem::path>& root, std::string_view key,
                            std::chrono::milliseconds max_age, std::chrono::milliseconds join_budget,
                            const Operation& op);

/// Removes the flight records under `root` (else the machine-wide claims root)
/// last written more than twice `ttl` plus `join` ago; returns how many went.
/// Nothing is read but each record's modification time, and no lock is taken:
/// a record that old is neither fresh for a cache hit nor awaited by a joiner.
uint64_t prune_records(const std::optional<std::filesystem::path>& root, std::chrono::seconds ttl,
                       std::chrono::seconds join);
/// As `prune_records`, measured against `now`.
uint64_t prune_records_at(const std::optional<std::filesystem::path>& root, std::chrono::seconds ttl,
                          std::chrono::seconds join, std::chrono::system_clock::time_point now);

}  // namespace jiv::single_flight
