#pragma once
// The one writer of a beat's `lead_checkin` journal row, for the check-in verb
// and the stop hook's beat alike: it refuses a row the lead history could not
// read back as the scope's beat, and says so, rather than journalling it.

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::lead_checkin {

/// A scope a beat row may carry: non-empty, its own canonical form, and every
/// comma-separated member non-empty and free of white space.
bool is_canonical_team_scope(std::string_view scope);

/// Journals one `lead_checkin` row (`ts`, `type`, `source`, `data`: a copy of
/// `data` in its key order) to `journal` as `source`. False, with one warning
/// line on `warn`, when `data` carries no scope string or a scope that is not
/// canonical, when it holds a forbidden alias key (`team`, `role_scope`,
/// `result`), when `data` is over the event size cap (the journal then holds
/// only the emitter's oversize marker, no row), or when the write fails.
bool emit_row(const std::filesystem::path& journal, std::string_view source, const json_text::Json& data,
              std::ostream& warn);

/// `emit_row` warning on standard error.
bool emit_row(const std::filesystem::path& journal, std::string_view source, const json_text::Json& data);

}  // namespace jiv::lead_checkin
