#pragma once
// The operator notice store `notify-signals.json`: for each signal key the
// token of the last notice and when it went out, so a signal is told once per
// change. Senders share one file: every operation reads the whole object,
// changes at most one key and writes it back whole through a rename, so keys it
// does not touch survive and a reader never sees half a file. The watch and the
// daemon's notice arms write at about the same time, so each load-change-write
// holds a lock file beside the store; without it the later rename would drop the
// other writer's mark.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::operator_notice {

/// The store: `JIV_NOTIFY_SIGNALS` when set and not empty, else the state
/// layout's place of `notify-signals.json` under `.jiv` in the home directory
/// (the current directory's when HOME is unset).
std::filesystem::path notify_signals_path();

/// The store's top-level object in file order; a missing or unreadable file,
/// text that is not JSON or a top level that is not an object is empty.
nlohmann::ordered_json load_store(const std::filesystem::path& path);

/// Writes the whole object compactly through "{path}.{pid}.tmp" and a rename,
/// the directory 0700 and the file 0600; the error text when that fails (the
/// previous file stays).
std::optional<std::string> write_store(const std::filesystem::path& path, const nlohmann::ordered_json& store);

/// The lock file beside the store: "{path}.lock".
std::filesystem::path store_lock_path(const std::filesystem::path& path);

/// Loads the store, lets `change` edit it and writes it back, all under the
/// store's lock (waited for a few seconds; a lock that cannot be had still lets
/// the update go through, as an unlocked writer would). `change` answers
/// whether anything changed: when it did not, nothing is written. The write's
/// error text, when it failed.
std::optional<std::string> update_store(const std::filesystem::path& path,
                                        const std::function<bool(nlohmann::ordered_json&)>& change);

/// Removes one key (the last entry takes its place) and writes the store only
/// when the key was there; a failed write is one line on stderr.
void forget_at(const std::filesystem::path& path, const std::string& key);

/// The key's stored `token`, when it is a string.
std::optional<std::string> stored_token(const std::filesystem::path& path, const std::string& key);

/// False when the key already holds `token`; else writes {token, ts now} and
/// answers whether that write went through.
bool mark_once(const std::filesystem::path& path, const std::string& key, const std::string& token);

/// The store's keys that begin with `prefix`, in file order.
std::vector<std::string> keys_with_prefix(const std::filesystem::path& path, const std::string& prefix);

/// Seconds since the key's `ts` (floored at 0; the largest value when the
/// stamp does not parse); none without an entry whose `ts` is a string.
std::optional<std::uint64_t> first_seen_age_s(const std::filesystem::path& path, const std::string& key,
                                              std::uint64_t now);

/// What became of one signal, with its code: sent 0, deduped 1, rate-held 2, send failed 3.
enum class SignalOutcome { Sent = 0, Deduped = 1, RateHeld = 2, Failed = 3 };

/// One signal through `send` (title, body; true when it went out): the same
/// token is deduped, a mark younger than `min_gap_s` holds it back; a sent one
/// marks {token, ts now}, a failed one leaves the store as it was.
SignalOutcome notify_signal_via(const std::filesystem::path& path, std::uint64_t now, std::uint64_t min_gap_s,
                                const std::string& key, const std::string& token, const std::string& kind,
                                const std::string& message,
                                const std::function<bool(const std::string&, const std::string&)>& send);

}  // namespace jiv::operator_notice
