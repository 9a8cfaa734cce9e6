#pragma once
// When a write to an event store fails for good, the event is recorded as lost
// beside the store, and a corrupt store is refused with an operator question.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "journal/event_store/schema.h"

namespace jiv::event_store {

/// True when an error text shows a damaged database file.
bool corrupt_image(std::string_view error);

/// Appends {ts, type, store, error} to "{store}.lost.jsonl"; falls back to one
/// line on stderr when that file cannot be written. Never fails.
void report_lost_row(const std::filesystem::path& store, std::string_view type, std::string_view error);

/// Files an operator question about the corrupt store in the question journal
/// and returns the refusal text the caller reports instead of `error`.
std::string refuse_corrupt_store(const std::filesystem::path& store, std::string_view error);

/// Every row of a question journal is written here. It goes into the journal's
/// store; it is appended to the journal file as one plain line instead when
/// the journal has no store, or when that store is `refused_store` (a corrupt
/// store is refused while its own question is filed, and writing through it
/// would meet the same corruption again). A row filed for a refusal also falls
/// back to the plain line when the store does not take it, so the operator
/// still hears of the refused store. The store's refusal, or the file error.
Result<void, StoreError> file_question(const std::filesystem::path& journal, std::string_view line,
                                       const std::optional<std::filesystem::path>& refused_store = std::nullopt);

/// The operator question journal beside `path` (an agents home: its parent's
/// "questions.jsonl"); ".jiv/questions.jsonl" for an empty or root path.
std::filesystem::path questions_path(const std::filesystem::path& path);

/// The question journal a store's attention items go to.
std::filesystem::path question_journal_for(const std::filesystem::path& store);

/// The stable question id of a store file ("q-store-" and 64 hex digits).
std::string store_question_id(const std::filesystem::path& store);

}  // namespace jiv::event_store
