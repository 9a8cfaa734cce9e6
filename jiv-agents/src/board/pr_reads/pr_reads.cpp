/*
 * Builds the board's pull request rows in two separate reads. One runs gh once within the time
 * left and derives both the mergeable rows and the node bindings from that single listing. The
 * other asks a reader for merge gates on short-lived threads, then adds what the claim store says
 * about merge slots. Trouble with a single PR becomes a note beside the rows, while a source that
 * could not be read is returned as failed. The default gate reader goes through a process-wide
 * door pointer, which must be installed first, or its reads end as errors.
 */
#include "board/pr_reads/pr_reads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "board/budget/run.h"
#include "board/prs/binding_verdicts.h"
#include "board/prs/classify_check.h"
#include "claims/store/lease.h"
#include "pr/check_supersession/check_supersession.h"

namespace jiv::org_board::pr_reads {

namespace {

using json_text::Json;

// Only some of these fields are read here; the listing rows go whole to the binding classifier.
// Without "mergeable" in the list mergeable_rows would come out empty, since a missing value does
// not match.
constexpr const char* kListFields = "number,title,mergeable,statusCheckRollup,headRefName,isCrossRepository,url,body";
constexpr std::string_view kNoBudget = "not-read: board budget exhausted before the read";
constexpr std::size_t kGateSlice = 4;

bool is_coverage_check(const Json& check) {
  for (const char* key : {"context", "name"}) {
    const auto v = json_text::str_member(check, key);
    if (v && (*v == "jiv/review-coverage" || *v == "jiv/review-coverage-unavailable")) return true;
  }
  return false;
}

bool checks_pass(const Json& pr) {
  const auto it = pr.find("statusCheckRollup");
  const Json latest = check_supersession::latest_per_name(it == pr.end() ? Json::array() : *it);
  if (!latest.is_array()) return true;
  std::vector<const Json*> left;
  // `left` holds pointers into `latest`, which stays unchanged until the return.
  for (const auto& check : latest)
    if (!is_coverage_check(check)) left.push_back(&check);
  // Checks that were all the system's own coverage report prove nothing about the code.
  if (!latest.empty() && left.empty()) return false;
  // Any class other than "pass" keeps the PR out. An empty `left` passes, which is how a PR with
  // no checks gets through.
  return std::none_of(left.begin(), left.end(), [](const Json* c) { return prs::classify_check(*c) != "pass"; });
}

Json member_or_null(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The PR number of a slot holder written "pr:" and decimal digits only.
std::optional<std::uint64_t> slot_pr(std::string_view holder) {
  if (!holder.starts_with("pr:")) return std::nullopt;
  holder.remove_prefix(3);
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the sum
  // below cannot overflow; twenty digits could.
  if (holder.empty() || holder.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : holder) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

struct GateResult {
  // Set just before a read is started, even if the start or the read then fails; false means the
  // deadline had passed first.
  bool answered = false;
  GateAnswer answer = Json(nullptr);
};

}  // namespace

Json mergeable_rows(const Json& listing) {
  Json rows = Json::array();
  if (!listing.is_array()) return rows;
  for (const auto& pr : listing) {
    if (!pr.is_object() || json_text::str_member(pr, "mergeable") != std::optional<std::string>("MERGEABLE")) continue;
    // A missing or non-boolean value counts as the same repository.
    const auto cross = pr.find("isCrossRepository");
    if (cross != pr.end() && cross->is_boolean() && cross->get<bool>()) continue;
    if (!checks_pass(pr)) continue;
    Json row = Json::object();
    row["number"] = member_or_null(pr, "number");
    row["title"] = member_or_null(pr, "title");
    rows.push_back(std::move(row));
  }
  return rows;
}

PrsRead read_prs(const std::filesystem::path& repo, Clock::time_point deadline, std::uint64_t max_pr_reads,
                 const std::optional<std::vector<Json>>& graph_rows) {
  const std::vector<std::string> argv{"gh",      "pr", "list", "--state", "open", "--limit", std::to_string(max_pr_reads),
                                      "--json", kListFields};
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero())
    return {SourceRead::failed(std::string(kNoBudget), true),
            SourceRead::failed("undriven_pr: " + std::string(kNoBudget), true), {}};
  SourceRead listed = budget::run_json(argv, repo, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  if (!listed.value) {
    const std::string why = listed.error.value_or("no listing");
    return {SourceRead::failed(why, listed.truncated), SourceRead::failed("undriven_pr: " + why, listed.truncated), {}};
  }
  std::vector<Json> open;
  if (listed.value->is_array()) open.assign(listed.value->begin(), listed.value->end());

  PrsRead out;
  // A full page looks the same as a cut one, so with a limit of 50, exactly 50 open PRs also give
  // the note.
  if (open.size() >= max_pr_reads)
    out.notes.push_back(fmt::format("mergeable_pr: the open-PR listing hit its {}-PR limit, so more open PRs can exist; "
                                    "raise max_pr_reads to read further",
                                    max_pr_reads));
  // A missing graph fails only the bindings; the mergeable rows need nothing but the listing and
  // are still returned.
  if (!graph_rows) {
    out.bound_nodes = SourceRead::failed("pr node binding unreadable: graph unreadable");
  } else {
    auto bound = prs::classify_pr_bindings(open, *graph_rows);
    out.bound_nodes = SourceRead::read(Json(std::move(bound.rows)));
    out.notes.insert(out.notes.end(), bound.notes.begin(), bound.notes.end());
  }
  out.mergeable = SourceRead::read(mergeable_rows(Json(open)));
  return out;
}

namespace {
// Atomic because read_pr_gate loads it on the reader threads that read_pr_gates starts.
std::atomic<StatusDoor> g_status_door{nullptr};
}  // namespace

void set_status_door(StatusDoor door) { g_status_door.store(door); }

GateAnswer read_pr_gate(const std::filesystem::path& repo, std::int64_t number) {
  const StatusDoor door = g_status_door.load();
  if (door == nullptr) return Err("status read: no PR status door is wired into this program");
  Json request = Json::object();
  request["cwd"] = repo.string();
  request["pr"] = std::max<std::int64_t>(number, 0);
  const auto answer = door(request);
  // Codes up to 3 are taken to carry a JSON answer on standard output. Above that the error
  // stream's text is used, or the code itself when that text is blank.
  if (answer.code <= 3) {
    std::string why;
    if (auto doc = json_text::parse(text::trim(answer.out), &why)) return *doc;
    return Err("unparseable status payload: " + why);
  }
  const auto err = text::trim(answer.err);
  if (!err.empty()) return Err(std::string(err));
  return Err(fmt::format("status read failed (exit {})", answer.code));
}

GatesRead read_pr_gates(const std::filesystem::path& repo, const std::vector<std::int64_t>& numbers,
                        std::optional<Clock::time_point> deadline, const GateReader& reader) {
  if (!deadline) return {SourceRead::failed("merge gate not read: board budget exhausted before the source", true), {}};
  GatesRead out;
  Json rows = Json::array();
  std::vector<std::int64_t> unanswered;
  for (std::size_t start = 0; start < numbers.size(); start += kGateSlice) {
    const std::size_t end = std::min(numbers.size(), start + kGateSlice);
    // Sized before a thread starts and declared outside the inner scope, so the slot references
    // held by the threads stay valid until all of them are joined.
    std::vector<GateResult> results(end - start);
    {
      std::vector<std::jthread> readers;
      readers.reserve(kGateSlice);
      for (std::size_t i = start; i < end; ++i) {
        if (Clock::now() >= *deadline) continue;
        GateResult& slot = results[i - start];
        slot.answered = true;
        try {
          // Each reader owns its copy of the path and its number; the slot is its own.
          readers.emplace_back([&slot, &reader, dir = repo, n = numbers[i]] {
            // An exception leaving a thread's function would end the program through
            // std::terminate, so it becomes this PR's error instead. `reader` is shared by
            // reference and can be called from four threads at once, so it must allow that.
            try {
              slot.answer = reader(dir, n);
            } catch (...) {
              slot.answer = Err(std::string("gate reader panicked"));
            }
          });
        } catch (const std::exception& e) {
          // A thread the machine would not start costs only this PR's gate.
          slot.answer = Err(fmt::format("gate reader could not start: {}", e.what()));
        }
      }
    }  // the slice ends when all its readers have
    // The threads are joined by now, so the slots can be read without a lock, and gate rows and
    // their notes follow the order of `numbers`.
    for (std::size_t i = start; i < end; ++i) {
      const auto& r = results[i - start];
      const std::int64_t n = numbers[i];
      if (!r.answered) {
        unanswered.push_back(n);
      } else if (!r.answer) {
        out.notes.push_back(fmt::format("merge gate unreadable for PR {}: {}", n, r.answer.error()));
      } else if (const auto ready = r.answer->is_object() ? r.answer->find("ready") : r.answer->end();
                 r.answer->is_object() && ready != r.answer->end() && ready->is_boolean()) {
        Json row = Json::object();
        row["number"] = n;
        row["ready"] = *ready;
        const auto blockers = r.answer->find("ready_blockers");
        row["ready_blockers"] = blockers == r.answer->end() ? Json::array() : *blockers;
        rows.push_back(std::move(row));
      } else {
        const auto reason = json_text::str_member(*r.answer, "reason");
        out.notes.push_back(
            fmt::format("merge gate answered no verdict for PR {}: {}", n, reason.value_or("no ready field")));
      }
    }
  }
  if (!unanswered.empty()) {
    std::string list;
    for (auto n : unanswered) list += (list.empty() ? "" : ", ") + std::to_string(n);
    out.notes.push_back(fmt::format("merge gate read stopped at its slice; PR(s) {} unanswered", list));
  }

  // Slots are looked up even when the deadline has passed meanwhile, and a failed lookup costs a
  // note but not the gate rows.
  auto slots = claim_store::list_repo_space("merge-slot:", false);
  if (!slots) {
    out.notes.push_back("mergeable_pr: merge slot unreadable: " + slots.error());
  } else {
    for (const auto& claim : *slots) {
      const auto holder = slot_pr(claim.holder);
      if (!holder || !claim.key.starts_with("merge-slot:")) continue;
      const std::string base = claim.key.substr(std::string_view("merge-slot:").size());
      bool has_row = false;
      for (auto& row : rows) {
        if (!row.is_object()) continue;
        // The mark goes on each object row and names the holder, whether or not the row is the
        // holder's own. A claim on merge-slot:main held by pr:42 gives holder 42 and base "main".
        row["merge_slot"] = Json::object({{"holder", *holder}, {"base", base}});
        const auto number = row.find("number");
        // A gate row's number is signed and the holder unsigned; nlohmann compares the two by
        // value.
        has_row = has_row || (number != row.end() && *number == Json(*holder));
      }
      if (!has_row) {
        rows.push_back(Json::object({{"number", *holder}, {"merge_slot_holder", true}}));
        out.notes.push_back(fmt::format("mergeable_pr: merge slot holder PR {} has no gate row in this read; carried as "
                                        "a slot row so the queue names what orders it",
                                        *holder));
      }
    }
  }
  // Reported as read even if some or all gates went unanswered; the notes tell which.
  out.gates = SourceRead::read(std::move(rows));
  return out;
}

}  // namespace jiv::org_board::pr_reads
