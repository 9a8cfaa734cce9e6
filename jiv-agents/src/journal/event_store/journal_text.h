#pragma once
// A journal's events as text, the form most readers parse themselves: the
// store's lines in seq order, then the live journal's lines not yet imported.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_store {

/// The query's stored lines (annotated when the store has a recovery history)
/// followed by the live tail's lines that the store does not hold yet. A
/// caller that appends to the journal next says so (see ThenWrite).
Result<std::string, StoreError> journal_text_checked(const std::filesystem::path& journal, const EventQuery& q,
                                                     ThenWrite then = ThenWrite::no);

/// journal_text_checked of EventQuery::of_types, falling back to the whole live
/// journal, then to the empty text. Never fails.
std::string journal_text(const std::filesystem::path& journal, const std::vector<std::string>& types);

/// A line as the store holds it: its recovery annotations removed and, when
/// the stored row says the same, the exact stored text.
Result<std::string, StoreError> raw_stored_line(const std::filesystem::path& journal, std::string_view line);

/// The journal text without history-only events (except attention
/// deliveries) and without answers older than a history-only asking.
std::string activity_text(std::string_view text);
/// The rows `activity_text` keeps, parsed, in order: for a reader that would
/// parse that text again.
std::vector<nlohmann::ordered_json> activity_values(std::string_view text);

/// The bytes of a file from `offset` to its end.
Result<std::string, safe_read::ReadError> read_range(const std::filesystem::path& path, std::uint64_t offset);

/// Runs `hook` inside journal_text_checked after the stored rows are read and
/// before the tail is (tests commit an import there); empty to clear.
void set_journal_text_hook(std::function<void()> hook);

/// One stored line as a journal line: with annotations, "_store_seq",
/// "_history_only" and (when there is one) "_recovery_batch" are set on a JSON
/// object; anything else comes back as it was, or compact.
std::string row_line(const EventRow& row, bool annotate);

}  // namespace jiv::event_store
