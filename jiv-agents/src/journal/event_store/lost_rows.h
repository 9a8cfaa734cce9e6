#pragma once
// When a write to an event store fails for good, the event is recorded as lost
// beside the store, and a corrupt store is refused with an operator question.

#include <filesystem>
#include <string>
#include <string_view>

namespace jiv::event_store {

/// True when an error text shows a damaged database file.
bool corrupt_image(std::string_view error);

/// Appends {ts, type, store, error} to "{store}.lost.jsonl"; falls back to one
/// line on stderr when that file cannot be written. Never fails.
void report_lost_row(const std::filesystem::path& store, std::string_view type, std::string_view error);

/// Files an operator question about the corrupt store in the question journal
/// and returns the refusal text the caller reports instead of `error`.
std::string refuse_corrupt_store(const std::filesystem::path& store, std::string_view error);

/// The question journal a store's attention items go to.
std::filesystem::path question_journal_for(const std::filesystem::path& store);

/// The stable question id of a store file ("q-store-" and 64 hex digits).
std::string store_question_id(const std::filesystem::path& store);

}  // namespace jiv::event_store
