#include "checkin/records/row.h"

#include <iostream>

#include "base/text/text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/validate.h"
#include "journal/events/events.h"
#include "journal/events/events_limits.h"

namespace jiv::lead_checkin {

namespace {

constexpr std::string_view kType = "lead_checkin";
constexpr std::string_view kNotEmitted = "lead-checkin: WARNING: lead_checkin row not emitted: ";

}  // namespace

bool is_canonical_team_scope(std::string_view scope) {
  // The store's own rule for a scoped event, so a row this accepts is never
  // refused at the store; only the stop decision may carry an empty scope.
  return !scope.empty() && event_store::is_valid_event_scope(kType, scope);
}

bool emit_row(const std::filesystem::path& journal, std::string_view source, const json_text::Json& data,
              std::ostream& warn) {
  auto scope = data.is_object() ? data.find("scope") : data.end();
  if (!data.is_object() || scope == data.end() || !scope->is_string()) {
    warn << kNotEmitted << "data carries no scope string\n";
    return false;
  }
  const auto& text = scope->get_ref<const std::string&>();
  if (!is_canonical_team_scope(text)) {
    warn << kNotEmitted << "scope " << text::debug_quoted(text, text::QuoteReach::NonPrintable) << " is not a canonical team scope\n";
    return false;
  }
  for (const char* alias : {"team", "role_scope", "result"})
    if (data.contains(alias)) {
      warn << kNotEmitted << "a forbidden alias key is present\n";
      return false;
    }
  // Over the cap the emitter journals its oversize marker in the row's place;
  // that marker is written, but the beat's row is not, so the lead history
  // would never see this beat.
  const auto size = event_store::validate::data_size(data);
  const auto cap = events_limits::max_data_bytes();
  const events::EventEmitter emitter(journal, std::string(source));
  auto written = emitter.emit_fields(kType, data);
  if (!written) {
    warn << kNotEmitted << written.error().message() << "\n";
    return false;
  }
  if (size > cap) {
    warn << kNotEmitted << "data is " << size << " bytes, over the " << cap << "-byte event cap\n";
    return false;
  }
  return true;
}

bool emit_row(const std::filesystem::path& journal, std::string_view source, const json_text::Json& data) {
  return emit_row(journal, source, data, std::cerr);
}

}  // namespace jiv::lead_checkin
