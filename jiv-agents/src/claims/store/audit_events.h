#pragma once
// The journal writer of the claim store: every claim change becomes a typed event,
// and a failed write is reported without undoing the change.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "claims/store/claim_record.h"

namespace jiv::claims {

/// The journal an audit event goes to: the events root's .jiv/events.jsonl, else
/// JIV_EVENTS_PATH, else the repository space's events.jsonl, else the repository's .jiv/events.jsonl.
std::filesystem::path audit_journal(const std::optional<std::filesystem::path>& events_root);
/// Journals one claim event (source "jiv-loop", whole-second stamp); a failure goes to standard error.
void emit_audit_event(const std::optional<std::filesystem::path>& events_root, const std::string& type,
                      nlohmann::ordered_json data);
/// Appends one value as a compact line to a journal.
Result<void, std::string> append_event_line(const std::filesystem::path& journal, const nlohmann::ordered_json& value);
/// The fields every claim event starts with: key, holder, pid, pid_unavailable, host, acquired_at, expires_at.
nlohmann::ordered_json common_event_data(const ClaimRecord& r);

/// The directory beside a journal that marks it as under maintenance ("{name}.gc.d").
std::filesystem::path event_maintenance_dir(const std::filesystem::path& journal);
/// True while anything exists at the maintenance marker.
bool event_maintenance_active(const std::filesystem::path& journal);
/// Returns once no maintainer holds the journal; a dead maintainer's marker is stolen when stale.
void wait_for_event_maintenance(const std::filesystem::path& journal);

/// Takes a directory mutex: creates `dir` and writes its owner token, waiting up to
/// `timeout`; with `allow_steal`, a mutex older than 120 seconds is taken from its holder.
std::optional<std::string> acquire_dir_mutex(const std::filesystem::path& dir, std::chrono::milliseconds timeout,
                                             bool allow_steal);
/// Removes the mutex when `token` still owns it; otherwise leaves it and says so on standard error.
void release_dir_mutex(const std::filesystem::path& dir, const std::string& token);

}  // namespace jiv::claims
