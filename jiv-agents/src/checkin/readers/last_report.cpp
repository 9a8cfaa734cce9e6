/*
 * Extracts a worker's last report from its newest transcript texts and renders the page line about
 * finished subagents. A report is sought in the transcript tail first; only when that cannot be
 * read does the `agents peek` command supply the texts, and both sources then go through the same
 * search. Within one text a "RESULT:" line beats a help block, while across texts the later one
 * wins whichever kind it holds. The subagents line is worked out separately, from readings already
 * gathered.
 */
#include "checkin/readers/last_report.h"

#include "checkin/readers/questions.h"
#include "checkin/records/jiv_verb.h"
#include "checkin/records/members.h"
#include "checkin/records/reader_orders.h"
#include "session/truth/session_handle.h"

namespace jiv::lead_answers {

namespace {

// The report one text gives, or none.
std::optional<std::string> report_of_text(std::string_view text) {
  std::optional<std::string> result;
  std::string_view rest = text;
  // Runs once more after a final newline, on an empty line, and stops when no newline is left, so
  // a last line without one is searched too.
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Each hit replaces the one before, so the last such line wins. Text ahead of the marker is
    // cut: "said RESULT:   second   one" gives "RESULT: second one".
    if (const auto at = line.find("RESULT:"); at != std::string_view::npos) result = one_line(line.substr(at));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (result) return result;
  // Matching without the closing bracket lets a tag with attributes count. A block that is never
  // closed runs to the end of the text.
  const auto open = text.find("<help");
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kClose = "</help>";
  const auto close = text.find(kClose, open);
  const auto end = close == std::string_view::npos ? text.size() : close + kClose.size();
  return one_line(text.substr(open, end - open));
}

}  // namespace

std::optional<std::string> report_of_texts(const std::vector<std::string>& texts) {
  std::optional<std::string> report;
  // Expects the texts oldest first. A text without a report leaves the earlier find in place.
  for (const auto& text : texts)
    if (auto found = report_of_text(text)) report = std::move(found);
  return report;
}

Result<std::string, std::string> peek_last_report_within(const std::string& handle, std::uint64_t limit_secs) {
  auto tail = session_truth::tail_texts(handle, kPeekRecords);
  std::vector<std::string> texts;
  // The test is for an error, not for missing texts: a tail that reads fine but is empty ends in
  // "no RESULT" without starting the command.
  if (!tail.error) {
    texts = std::move(tail.texts);
  } else {
    auto ran = lead_checkin::jiv_verb_within({"agents", "peek", handle, "--json", "-n", std::to_string(kPeekRecords)},
                                             limit_secs);
    if (!ran) return Err(std::move(ran.error()));
    if (ran->code != 0) {
      std::string cause = lead_checkin::stderr_cause(ran->err);
      // This placeholder says nothing about the failure, so the exit code is reported instead.
      if (cause == "no stderr") return Err("peek exited " + std::to_string(ran->code));
      return Err(std::move(cause));
    }
    texts = lead_checkin::orders::report_texts(ran->out);
  }
  if (auto report = report_of_texts(texts)) return std::move(*report);
  return Err("no RESULT or help block in the last " + std::to_string(kPeekRecords) + " records");
}

Result<std::string, std::string> peek_last_report(const std::string& handle) {
  return peek_last_report_within(handle, lead_checkin::kJivVerbLimitSecs);
}

std::vector<std::string> subagent_lines(const std::vector<lead_checkin::Reading>& readings) {
  using lead_checkin::member_of;
  // A failed reading is looked for before anything else, so its error is shown and not mistaken
  // for a session that holds nothing.
  for (const auto& r : readings)
    if (r.name == "subagents" && !r.ok) return {"READER FAILED subagents: " + r.error};
  const lead_checkin::Reading* r = lead_checkin::find_reading(readings, "subagents");
  if (r != nullptr) {
    if (const std::string* reason = lead_checkin::text_member(r->value, "unmeasured"))
      return {"subagents: unmeasured (" + *reason + ")"};
    const Json* held = member_of(r->value, "held");
    if (held != nullptr && held->is_array() && !held->empty()) {
      const Json* oldest = nullptr;
      std::uint64_t oldest_idle = 0;
      for (const auto& entry : *held) {
        const std::uint64_t idle = lead_checkin::count_member(entry, "idle_secs").value_or(0);
        // With `>=` the later of two equally idle entries is taken: idle times 30, 90, 90 pick the
        // third. An idle time that is no count reads as 0, and the null check lets such an entry
        // still be chosen.
        if (oldest == nullptr || idle >= oldest_idle) {
          oldest = &entry;
          oldest_idle = idle;
        }
      }
      const std::vector<Json> entries(held->begin(), held->end());
      const std::vector<std::string> hints = lead_checkin::orders::stop_hints(entries);
      std::string list;
      for (const auto& hint : hints) list += (list.empty() ? "" : ", ") + lead_checkin::without_controls(hint);
      constexpr std::string_view kStop = "TaskStop ";
      // Relies on `stop_hints` giving one hint for the entry, beginning with "TaskStop "; cutting
      // that prefix leaves the label, so "TaskStop a1" becomes "a1".
      const std::string label = lead_checkin::orders::stop_hints({*oldest}).front().substr(kStop.size());
      return {"subagents: this session holds " + std::to_string(held->size()) + " finished and unstopped, oldest " +
              std::to_string(oldest_idle) + "s " + lead_checkin::without_controls(label) + "; " + list};
    }
  }
  return {"subagents: this session holds none finished"};
}

}  // namespace jiv::lead_answers
