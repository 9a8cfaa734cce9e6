/*
 * Decides whether the stop hook must record a missed beat, and writes that check-in when it is
 * due. The newest beat of the holder, or else of the scope, is read from the journal and its age
 * is held against a window taken from the configuration. Any source of beat counts, so a row
 * written by the hook itself can hold back the next one until the window has passed again. The
 * tenure test stands apart and compares timestamps as text.
 */
#include "lead/verdict/hook_beat.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "checkin/records/row.h"
#include "config/agents_config/agents_config.h"
#include "lead/termination/previous_beat.h"

namespace jiv::lead_history {

namespace {

constexpr std::int64_t kDefaultWindowSecs = 6600;

// Cuts the final Z and then the fraction. Left in, they would spoil a text comparison: '.' sorts
// before 'Z', so 10:00:05.5Z would come before 10:00:05Z.
std::string normalised(std::string_view t) {
  if (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  if (auto dot = t.find('.'); dot != std::string_view::npos) t = t.substr(0, dot);
  return std::string(t);
}

}  // namespace

// Compares as text, so both stamps must share one format and time zone. The start itself is
// included, to the whole second: a row at 10:00:05Z lies in a tenure that began at 10:00:05.900Z.
bool in_tenure(std::string_view ts, std::string_view start) {
  if (start.empty()) return true;
  return !(normalised(ts) < normalised(start));
}

std::int64_t hook_beat_window_secs(const std::filesystem::path& config_dir) {
  auto value = agents_config::config_lookup(config_dir, {"lead", "checkin_interval"});
  if (!value) return kDefaultWindowSecs;
  auto secs = agents_config::parse_duration_to_seconds(*value);
  // Twice the interval must stay a time span the clock can hold; past that the default serves.
  constexpr std::uint64_t kMaxInterval = 9'223'372'036'854'775ull / 2;
  // A missing, unreadable or zero interval gives the default too. The bound leaves room for
  // doubling here and for the caller's multiplication by 1000; an interval of 600 seconds gives a
  // window of 1200.
  if (!secs || *secs == 0 || *secs > kMaxInterval) return kDefaultWindowSecs;
  return static_cast<std::int64_t>(*secs) * 2;
}

bool hook_beat(const std::filesystem::path& journal, const std::filesystem::path& config_dir, std::string_view scope,
               std::string_view session_id, const std::optional<std::string>& holder_session,
               const FireCounts& counts, std::int64_t now_ms) {
  if (scope.empty()) return false;
  auto previous = previous_beat_with_source({journal}, std::string(scope), holder_session, false);
  // When the journal cannot be read, the age of the last beat is unknown, so a warning is printed
  // and no row is written.
  if (!previous) {
    std::fprintf(stderr, "lead-checkin: WARNING: hook beat skipped: %s\n", previous.error().c_str());
    return false;
  }
  std::string since = "on record";
  if (*previous && (*previous)->event.is_object()) {
    const auto& ev = (*previous)->event;
    if (auto ts = ev.find("ts"); ts != ev.end() && ts->is_string()) {
      since = ts->get<std::string>();
      // A timestamp that does not parse gives no age, so the beat counts as due and its raw text
      // is quoted in the message.
      if (auto at = time_text::parse_rfc3339(since)) {
        const std::int64_t at_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
        // With the default window, 6,599,999 ms still returns without a row and 6,600,000 ms goes
        // on to write one. A beat dated ahead gives a negative age and returns as well.
        const std::int64_t elapsed_ms = now_ms - at_ms;
        // A beat within the window (or one dated ahead) is the lead's own; at the window a beat is due.
        if (elapsed_ms < hook_beat_window_secs(config_dir) * 1000) return false;
      }
    }
  }
  // An unknown count reads "unread" in the sentence but is null in the data field, so neither can
  // be taken for zero.
  const std::string undelivered =
      counts.last_undelivered ? std::to_string(*counts.last_undelivered) : std::string("unread");
  json_text::Json data = json_text::Json::object();
  data["scope"] = std::string(scope);
  data["session_id"] = std::string(session_id);
  data["holder_session"] = holder_session ? json_text::Json(*holder_session) : json_text::Json(nullptr);
  data["fires"] = counts.fires;
  data["dry"] = counts.dry;
  data["last_actionable"] = counts.last_actionable;
  data["last_undelivered"] =
      counts.last_undelivered ? json_text::Json(*counts.last_undelivered) : json_text::Json(nullptr);
  data["change"] = "missed beat: no check-in since " + since + "; last fire actionable " +
                   std::to_string(counts.last_actionable) + ", undelivered " + undelivered + ", dry " +
                   std::to_string(counts.dry) + " of " + std::to_string(counts.fires) + " fires";
  // The result of the write is the answer, so true means that a row was recorded and not merely
  // that one was due.
  return lead_checkin::emit_row(journal, "hook", data);
}

}  // namespace jiv::lead_history
