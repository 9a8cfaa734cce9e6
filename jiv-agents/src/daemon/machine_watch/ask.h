#pragma once
// Machine-load questions to the operator: the heavy load that comes from
// outside the fleet, gathered into named groups, and the one question about it
// (or about a measured concurrency cap) that is pending or was last asked,
// remembered across ticks and restarts in the machine-load ask file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "daemon/machine_watch/probe.h"
#include "needs/questions/intake.h"
#include "os/census/census.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::machine_load::ask {

/// One group of outside processes: an application bundle or a program name.
struct OutsideGroup {
  std::string name;
  std::vector<std::uint32_t> pids;  ///< in process-table order
  double cpu_pct = 0;               ///< 100 is one core fully busy
  std::uint64_t rss_kb = 0;
  bool bundle = false;  ///< a member runs from inside an application bundle
  bool operator==(const OutsideGroup&) const = default;
};

/// The form a group is kept in the ask file.
struct StoredGroup {
  std::string name;
  std::vector<std::uint32_t> pids;
  double cpu_pct = 0;
  std::uint64_t rss_kb = 0;
  bool bundle = false;
  bool operator==(const StoredGroup&) const = default;
};

StoredGroup stored(const OutsideGroup& g);

/// The application bundle a command runs from: the last piece of the path
/// before the first ".app/Contents/", unless that path is another program's
/// argument (a blank and a slash before it).
std::optional<std::string> app_bundle(std::string_view command);

/// The bundle name, else the last slash piece of the first word (empty for a blank line).
std::string app_group_name(std::string_view command);

/// The three heaviest groups by CPU of the rows that belong neither to the
/// fleet (`fleet`) nor to this system's own programs, nor descend from either.
std::vector<OutsideGroup> outside_groups(const std::vector<census::ProcRow>& rows,
                                         const std::set<std::uint32_t>& fleet);

/// The rows to leave out of any group: `fleet`, this system's own programs, and
/// every descendant of either, whatever the order of the rows.
std::unordered_set<std::uint32_t> excluded_pids(const std::vector<census::ProcRow>& rows,
                                               const std::set<std::uint32_t>& fleet);

/// The one machine-load question pending or last asked.
struct PendingAsk {
  std::optional<std::string> qid;  ///< present while the question is open
  std::string kind;                ///< "outside-load", "budget" or "budget-declined"
  std::vector<StoredGroup> groups;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> paused_pids;  ///< pid, start in microseconds (0 unread)
  std::uint64_t asked_at = 0;                                         ///< epoch seconds
  std::vector<std::string> applied;  ///< the `at` stamps of the answers applied
  std::optional<std::uint64_t> declined;
  bool operator==(const PendingAsk&) const = default;
};

/// JIV_MACHINE_LOAD_ASK when set and not empty, else the placed
/// "machine-load-ask.json" of `$HOME/.jiv`; read afresh on every call.
std::filesystem::path ask_path();

/// The record as the file holds it: compact JSON, keys in declaration order.
std::string ask_text(const PendingAsk& a);
/// The record of `text`; nothing for anything but one whole, well-typed record.
std::optional<PendingAsk> parse_ask(std::string_view text);

/// The record in the file, or nothing (missing, torn or mistyped alike).
std::optional<PendingAsk> pending_ask();
/// Replaces the file whole, through a temporary file and a rename, owner-only;
/// a failure leaves the previous record and is not reported.
void write_pending(const PendingAsk& a);

/// The outside-load question and its options (quit, pause, lower priority of
/// the first two groups, then "leave everything alone"), without its two paths.
question_intake::IntakeRequest outside_question(const std::vector<StoredGroup>& groups);

/// Files the question through the intake and records it, keeping the paused
/// processes of an earlier outside-load record; false when the intake gave no id.
bool file_outside_question(const paths::AgentsHome& home, const std::filesystem::path& cwd,
                           std::vector<StoredGroup> groups);

/// The process ids of `rows` in the group `name`: its name matches and, when the
/// pid is recorded as paused, its start time is still the recorded one.
std::vector<std::uint32_t> pids_for_group(const std::vector<census::ProcRow>& rows, const std::string& name,
                                          const std::vector<std::pair<std::uint32_t, std::uint64_t>>& paused);

/// Carries out one answer on the record's groups and gives its result line;
/// a pause adds to the record's `paused_pids` (the caller writes it). The
/// processes of the live sessions of `home` and of this system, and their
/// descendants, are never acted on, whatever they are named.
std::string apply_answer(const std::string& answer, PendingAsk& record, const paths::AgentsHome& home);

/// Continues every paused process that is still the one paused, empties the
/// list and writes the record: "resumed {n} paused pid(s)", or nothing.
std::optional<std::string> resume_paused();

/// The budget question for the sample's band guess, without its two paths.
question_intake::IntakeRequest budget_question(const machine_sample::probe::MachineSample& sample);

/// Offers the measured band guess as `agents.max_live` when no cap is set, no
/// machine-load question is open and this very cap was not declined; true when
/// a question was filed and recorded.
bool file_budget_question(const paths::AgentsHome& home, const std::filesystem::path& cwd,
                          const machine_sample::probe::MachineSample& sample);

/// The cap an answer names: its last blank-separated piece as an unsigned
/// 32-bit decimal, an optional leading plus allowed.
std::optional<std::uint32_t> answer_cap(std::string_view answer);

/// Carries out one budget answer: a "yes" stores the cap through `jiv config
/// set` and closes the question; a "no" records the declined cap. The caller
/// writes the record.
std::string apply_budget_answer(const std::string& answer, std::optional<std::uint32_t> cap, PendingAsk& record);

/// Applies every new answer to the pending question exactly once, in journal
/// order: the result lines joined with "; ", or nothing when none was applied.
std::optional<std::string> poll_answers(const paths::AgentsHome& home, const std::filesystem::path& cwd);

}  // namespace jiv::machine_load::ask
