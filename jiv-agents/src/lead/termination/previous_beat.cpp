/*
 * Finds the newest lead check-in across several journals, together with the live journal it
 * belongs to. Each journal is imported, queried, filtered and sorted newest first, and its best
 * match then competes with those of the other journals. A match on the holder session, in whatever
 * scope, wins over a scope match even if the latter is newer. An error in a journal ends the
 * lookup at once.
 */
#include "lead/termination/previous_beat.h"

#include <algorithm>

#include "base/text/text.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"

namespace jiv::lead_history {

namespace fs = std::filesystem;

namespace {

// The view points into `j`, so it must not outlive it. A missing or non-text value reads as empty,
// which sorts as older than any timestamp.
std::string_view text_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// A check-in of the scope (any scope without one) that names its scope and
// its change and none of the legacy alias keys.
bool well_formed(const nlohmann::json& row, const std::optional<std::string>& scope) {
  auto data = row.find("data");
  if (data == row.end() || !data->is_object()) return false;
  for (const char* legacy : {"role", "role_scope", "result"})
    if (data->contains(legacy)) return false;
  const std::string_view own = text_at(*data, "scope");
  // `change` only has to be present; even a null value passes.
  if (own.empty() || !data->contains("change")) return false;
  return !scope || own == *scope;
}

// The journal's beats, newest `ts` text first (equal texts in store order).
Result<std::vector<nlohmann::json>, std::string> scan(const fs::path& journal, const std::optional<std::string>& scope) {
  if (auto imported = event_store::import_all(journal); !imported) return Err(imported.error().message());
  event_store::EventQuery q;
  q.types = {"lead_checkin"};
  auto rows = event_store::query_events(journal, q);
  if (!rows) return Err(rows.error().message());
  std::vector<nlohmann::json> beats;
  for (const auto& r : *rows) {
    // With exceptions turned off, a malformed line parses to a discarded value, which is not an
    // object and so is skipped below.
    auto j = nlohmann::json::parse(r.line, nullptr, false);
    if (j.is_object() && well_formed(j, scope)) beats.push_back(std::move(j));
  }
  std::stable_sort(beats.begin(), beats.end(),
                   [](const nlohmann::json& a, const nlohmann::json& b) { return text_at(a, "ts") > text_at(b, "ts"); });
  return beats;
}

void keep_newer(std::optional<Beat>& kept, nlohmann::json beat, const fs::path& journal) {
  // Only a strictly greater `ts` replaces the kept beat, so on a tie the journal listed first
  // wins.
  if (kept && !(text_at(beat, "ts") > text_at(kept->event, "ts"))) return;
  kept = Beat{std::move(beat), event_store::live_journal(journal)};
}

bool from_loop(const nlohmann::json& beat) { return text_at(beat, "source") == "loop"; }

}  // namespace

Result<std::optional<Beat>, std::string> previous_beat_with_source(const std::vector<fs::path>& journals,
                                                                   const std::optional<std::string>& scope,
                                                                   const std::optional<std::string>& holder,
                                                                   bool loop_only) {
  std::optional<Beat> kept;
  if (holder && !text::trim(*holder).empty()) {
    for (const auto& journal : journals) {
      auto beats = scan(journal, std::nullopt);
      if (!beats) return Err(beats.error());
      for (auto& b : *beats) {
        // `well_formed` has already made sure that `data` is an object, so this lookup cannot
        // insert a null one.
        if (text_at(b["data"], "holder_session") != *holder) continue;
        if (loop_only && !from_loop(b)) continue;
        keep_newer(kept, std::move(b), journal);
        // Beats come newest first, so the first match is this journal's best.
        break;
      }
    }
    // Falls through to the scope search when the holder has no matching beat in any journal.
    if (kept) return kept;
  }
  for (const auto& journal : journals) {
    auto beats = scan(journal, scope);
    if (!beats) return Err(beats.error());
    auto it = std::find_if(beats->begin(), beats->end(), [&](const auto& b) { return !loop_only || from_loop(b); });
    if (it != beats->end()) keep_newer(kept, std::move(*it), journal);
  }
  return kept;
}

}  // namespace jiv::lead_history
