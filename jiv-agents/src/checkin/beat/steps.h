#pragma once
// The small steps one check-in beat takes between its readers and its page: the
// reading push, the queue lists, the route probe of the lineup with its per-beat
// memo, what the beat takes from the fold, the level label, the FAQ presence
// probe, the previous beat's time and the beat's exit status.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "checkin/records/records.h"

namespace jiv::lead_checkin {

/// Appends `result` to `readings` under `name`: a value as an ok reading, a
/// failure text as a failed one.
void push_reading(std::vector<Reading>& readings, std::string_view name, ValueOrError result);

/// The comma-separated items of a --queue text, trimmed, empty ones dropped.
std::vector<std::string> split_queue(std::string_view text);

/// The `queue` of the lead manifest at `path`; empty when the file cannot be
/// read or is not a lead manifest.
std::vector<std::string> manifest_queue(const std::filesystem::path& path);

/// The lineup's model lookup: the harness and model the route slot would pick
/// for a node of that difficulty and priority, as "{harness}/{model}". Each
/// pair is resolved once per beat (the probe lives as long as the beat), failed
/// resolutions included.
class RouteProbe {
 public:
  explicit RouteProbe(std::filesystem::path cwd) : cwd_(std::move(cwd)) {}
  std::optional<std::string> operator()(std::string_view difficulty, std::string_view priority);
  /// How many resolutions the probe ran.
  std::size_t resolutions() const { return resolutions_; }

 private:
  std::filesystem::path cwd_;
  std::map<std::string, std::optional<std::string>, std::less<>> memo_;
  std::size_t resolutions_ = 0;
};

/// The team name of the fold result: its `fold` entry's `name` when a text.
std::optional<std::string> fold_team_name(const Json& fold_result);

/// The label of a beat without --level.
inline constexpr std::string_view kUnknownLevelLabel = "L?";

/// The ids of the fold entry's nodes, those marked `"owned": false` left out;
/// none when the entry has no `nodes` array.
std::optional<std::vector<std::string>> owned_node_ids(const Json& fold_result);

/// Whether `faqs_dir` holds no FAQ document (`lead-*.md` whose front matter's
/// first `scope:` names `scope`); an unlistable directory holds none.
bool faq_missing(std::string_view scope, const std::filesystem::path& faqs_dir);

/// The previous row's `ts` when a text.
std::optional<std::string> previous_ts(const Json* previous_row);

/// The verb's exit code from whether journalling was wanted, whether the row was
/// journalled and the error of writing standard output (none: written). Prints
/// the reason of a 3 on standard error.
int finish_checkin(bool emit_wanted, bool emitted, const std::optional<std::error_code>& write_error);

/// `finish_checkin` with its message handed back instead of printed.
struct Finish {
  int code = 0;
  std::string message;  ///< empty, or the line (without line feed) the verb prints
};
Finish finish_checkin_text(bool emit_wanted, bool emitted, const std::optional<std::error_code>& write_error);

namespace watch_projection {

/// Copies the first ok "watch_expiry" reading's `rows` (else []) into `data` as
/// `overdue_watches`; inserts nothing without such a reading.
void add_data(const std::vector<Reading>& readings, Json& data);

/// The tail of the workers line: ", overdue watches unmeasured" when a
/// "watch_expiry" reading failed, else ", overdue {session} {secs}s, …" from
/// `data`'s `overdue_watches`, else empty.
std::string workers_suffix(const std::vector<Reading>& readings, const Json& data);

}  // namespace watch_projection

}  // namespace jiv::lead_checkin
