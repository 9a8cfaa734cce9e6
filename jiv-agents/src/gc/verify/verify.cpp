/*
 * Checks the receipts left by retired agent sessions and gathers the result in one VerifyReport.
 * verify_at reads each .json receipt, drops those outside the time window or removed by something
 * other than the sweep, and sorts the rest into verified, skipped (another contract) or problems.
 * Two audits then add to the same report: one looks for each expected session among the verified
 * rows, the other looks for reap events in the journal that have no receipt on disk. The cohort
 * audit reads the verified list, so it must run after the receipts are sorted. to_json renders the
 * finished report.
 */
#include "gc/verify/verify.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/text/lines.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/version/version.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "registry/receipt/receipt.h"

namespace jiv::gc_verify {

namespace fs = std::filesystem;
using json_text::Json;
using Clock = time_text::Clock;

namespace {

// Each op here must appear in a receipt for it to verify. The order also decides which op a
// refusal names first.
constexpr std::string_view kContractOps[] = {"native-stop", "active-surface", "resume-evidence", "mux-member"};

// Matching is exact, so an empty, differently cased or new outcome counts as unconfirmed.
bool accepted(std::string_view outcome) {
  return outcome == "confirmed-removed" || outcome == "confirmed-already-absent" || outcome == "not-applicable";
}

std::string quote_text(std::string_view s) { return text::debug_quoted(s); }

// A receipt's or an event's own text in an unquoted slot: its controls shown as
// escapes, so a crafted value cannot start a line of the report of its own.
std::string plain_text(std::string_view s) { return text::visible_controls(s); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Whole seconds from `then` to `now`, truncated towards zero: a stamp in the
// future is a negative age, inside any window.
bool older_than(Clock::time_point now, Clock::time_point then, std::uint64_t window_secs) {
  // With a window of 60, an age of 60.9 seconds truncates to 60 and is still inside, while 61 is
  // outside. The test for a positive age must come before the cast, since a negative age would
  // turn into a huge unsigned number and look old.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  return age > 0 && static_cast<std::uint64_t>(age) > window_secs;
}

std::string utc_text(Clock::time_point t) {
  // Flooring first makes the second shown the one that has begun, even for times before the epoch.
  const std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The values are given by position, so their order must follow VerifiedRetirement. The stamp comes
// from the caller, which has already put a placeholder where the receipt names no writer build.
VerifiedRetirement verified_of(const receipt::ReapReceipt& r, std::string stamp) {
  return {r.harness, r.harness_session_id, r.row_name, r.reaped_at, std::move(stamp),
          receipt::effect_summary(r.effects)};
}

// The contract check of one receipt on the current contract: none when it holds,
// else the reason of its refusal.
std::optional<std::string> contract_breach(const receipt::ReapReceipt& r) {
  std::vector<std::string> absent;
  for (std::string_view op : kContractOps) {
    // Only the first record of an op is judged here; a later duplicate with a bad outcome is
    // caught by the pass over all effects below.
    const receipt::EffectRecord* first = nullptr;
    for (const auto& e : r.effects)
      if (e.op == op) {
        first = &e;
        break;
      }
    if (!first) {
      absent.push_back(quote_text(op));
      continue;
    }
    // This returns at once, so an unconfirmed required op takes precedence over absent ones: with
    // native-stop absent and active-surface unconfirmed, only active-surface is reported.
    if (!accepted(first->outcome))
      return fmt::format("required effect op {} carries unconfirmed outcome {}", quote_text(op), quote_text(first->outcome));
  }
  if (!absent.empty()) {
    std::vector<std::string> carried;
    for (const auto& e : r.effects) carried.push_back(plain_text(e.op));
    return fmt::format("required effect op(s) {} absent (this receipt carries: {})", joined(absent), joined(carried));
  }
  // Effects beyond the required ops must be confirmed too, so one extra op with an unaccepted
  // outcome refuses the whole receipt.
  std::vector<std::string> unconfirmed;
  for (const auto& e : r.effects)
    if (!accepted(e.outcome)) unconfirmed.push_back(plain_text(e.outcome));
  if (!unconfirmed.empty()) return fmt::format("unconfirmed effects: {}", joined(unconfirmed));
  return std::nullopt;
}

Json problems_json(const std::vector<VerifyProblem>& list) {
  // Starting from an explicit array makes an empty list render as [] and not null.
  Json out = Json::array();
  for (const auto& p : list) out.push_back(Json{{"receipt", p.receipt}, {"reason", p.reason}});
  return out;
}

}  // namespace

std::string current_build() {
  return fmt::format("jiv-agents {} rev {}{}", version::text(), version::git_rev(), version::dirty_marker());
}

Json VerifyReport::to_json() const {
  Json out = Json::object();
  out["pass"] = pass();
  out["checked"] = checked;
  Json v = Json::array();
  for (const auto& r : verified) {
    Json row = Json::object();
    row["harness"] = r.harness;
    row["session_id"] = r.session_id;
    row["row_name"] = r.row_name;
    row["reaped_at"] = r.reaped_at;
    row["writer_build"] = r.writer_build;
    row["effects"] = r.effects;
    v.push_back(std::move(row));
  }
  out["verified"] = std::move(v);
  out["problems"] = problems_json(problems);
  out["skipped"] = problems_json(skipped);
  out["expected"] = expected;
  out["missing"] = missing;
  out["reaped_events"] = reaped_events;
  // Build and contract describe the running verifier; the build that wrote a receipt is in its own
  // row as writer_build.
  out["build"] = current_build();
  out["contract"] = receipt::kRetirementContract;
  return out;
}

VerifyReport verify(const paths::AgentsHome& home, std::uint64_t window_secs,
                    const std::vector<std::string>& expected) {
  // The clock is read once, so receipts and events are measured against the same instant.
  return verify_at(home, window_secs, expected, time_text::now());
}

VerifyReport verify_at(const paths::AgentsHome& home, std::uint64_t window_secs,
                       const std::vector<std::string>& expected, Clock::time_point now) {
  VerifyReport report;
  report.expected = expected;
  const fs::path dir = home.path() / "reap-receipts";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    report.problems.push_back({dir.string(), "receipts store absent: no retirement has ever been applied"});
    // Both audits still run without a store: with nothing verified, each expected session is
    // listed as missing.
    audit_cohort(report);
    audit_event_cohort(report, home, now, window_secs);
    return report;
  }
  const std::string contract = receipt::kRetirementContract;
  std::set<std::string> foreign_stamps;

  std::vector<fs::path> paths;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the report's order the same from run to run.
  std::sort(paths.begin(), paths.end());

  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    // Counted before any filter, so checked includes unreadable, out-of-window and skipped
    // receipts.
    ++report.checked;
    auto read = receipt::read_reap_receipt(path);
    if (!read) {
      report.problems.push_back({name, "unreadable: " + read.error().message()});
      continue;
    }
    const receipt::ReapReceipt& r = *read;
    auto reaped = time_text::parse_rfc3339(r.reaped_at);
    // Without a time the receipt cannot be placed in the window, so it is a problem and not
    // silently dropped.
    if (!reaped) {
      report.problems.push_back({name, "reaped_at missing or unparseable"});
      continue;
    }
    if (older_than(now, *reaped, window_secs)) continue;
    // An empty removed_by is still checked; only a different, named remover takes the receipt out
    // of scope.
    if (!r.removed_by.empty() && r.removed_by != "gc-sweep") continue;
    std::string stamp = r.writer_build.value_or("(unstamped)");
    // A receipt is held only to the contract it was written under, so a mismatch is skipped before
    // its effects are examined.
    if (!r.retirement_contract || *r.retirement_contract != contract) {
      foreign_stamps.insert(stamp);
      const std::string promised =
          r.retirement_contract && !r.retirement_contract->empty() ? *r.retirement_contract : "(unstamped)";
      report.skipped.push_back({name, fmt::format("other contract: receipt promised {} (written by {}), this verifier "
                                                  "requires {}",
                                                  quote_text(promised), quote_text(stamp), quote_text(contract))});
      continue;
    }
    if (auto breach = contract_breach(r)) {
      report.problems.push_back({name, std::move(*breach)});
      continue;
    }
    report.verified.push_back(verified_of(r, std::move(stamp)));
  }

  // An empty result must not look like success, so it becomes a problem itself. This has to
  // precede the audits, whose own problems would suppress it. With five receipts read, two foreign
  // and three too old, it reports 5 read and 2 on another contract.
  if (report.verified.empty() && report.problems.empty()) {
    std::string advice;
    if (!foreign_stamps.empty())
      advice = fmt::format(". Written by: {}. Run `jiv doctor update` to deploy the current contract ({}).",
                           joined(std::vector<std::string>(foreign_stamps.begin(), foreign_stamps.end())),
                           quote_text(contract));
    report.problems.push_back(
        {fmt::format("window of {}s", window_secs),
         fmt::format("no retirement on the current contract to verify: {} receipt(s) read, {} on another contract, "
                     "none stamped {}{}",
                     report.checked, report.skipped.size(), quote_text(contract), advice)});
  }
  audit_cohort(report);
  audit_event_cohort(report, home, now, window_secs);
  return report;
}

void audit_cohort(VerifyReport& report) {
  for (const std::string& id : report.expected) {
    // Ids are compared without regard to ASCII case, but missing keeps the caller's spelling. A
    // session whose receipt was skipped or refused counts as missing, since only verified rows are
    // searched.
    const std::string want = text::ascii_lower(id);
    bool found = false;
    for (const auto& v : report.verified)
      if (text::ascii_lower(v.session_id) == want) {
        found = true;
        break;
      }
    if (found) continue;
    report.missing.push_back(id);
    report.problems.push_back(
        {"cohort", fmt::format("expected session {} has no verified retirement in this window", quote_text(id))});
  }
}

void audit_event_cohort(VerifyReport& report, const paths::AgentsHome& home, Clock::time_point now,
                        std::uint64_t window_secs) {
  const fs::path journal = home.events_jsonl();
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({"agent_row_reaped"}));
  if (!text) {
    report.problems.push_back({journal.string(), "events log unreadable: " + text.error().message()});
    return;
  }
  for (std::string_view line : text::lines_dropping_cr(*text)) {
    auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    auto type = doc->find("type");
    // The type is tested on the parsed object itself, so only a line whose own type field matches
    // can be counted. Lines that do not parse are passed over.
    if (type == doc->end() || !type->is_string() || *type != "agent_row_reaped") continue;
    auto ts = doc->find("ts");
    if (ts == doc->end() || !ts->is_string()) continue;
    auto at = time_text::parse_rfc3339(ts->get_ref<const std::string&>());
    if (!at || older_than(now, *at, window_secs)) continue;
    // Counts each reap event in the window, including those that the checks below excuse from
    // needing a receipt.
    ++report.reaped_events;
    auto data = doc->find("data");
    // The mere presence of receipt_staged exempts the event, whatever its value, even false.
    if (data == doc->end() || !data->is_object() || data->contains("receipt_staged")) continue;
    // A missing or non-string member reads as empty, so the test below covers both cases.
    auto text_of = [&](const char* key) {
      auto m = data->find(key);
      return m != data->end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    const std::string harness = text_of("harness");
    const std::string session = text_of("harness_session_id");
    const std::string name = text_of("name");
    if (session.empty() || harness.empty()) continue;
    std::error_code ec;
    // The error_code overload does not throw; a failed lookup returns false and is reported like
    // an absent receipt.
    if (fs::exists(receipt::reap_receipt_path_for(home.path(), harness, session), ec)) continue;
    report.problems.push_back(
        {"events", fmt::format("session {}:{} ({}) reaped at {} with no receipt on disk", plain_text(harness),
                               plain_text(session), plain_text(name),
                               utc_text(*at))});
  }
}

}  // namespace jiv::gc_verify
