// The leave lane: whether a capped lane's sessions move now, wait, or are put
// to the operator, and the lane journal every step of the lanes writes.

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "base/time_text/zone_time.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/provider_cap/lanes.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/operator_notice.h"

namespace jiv::provider_cap::lanes {

namespace {

// Any read failure, a missing file included, becomes nullopt, which read_decision hands on as no
// answer.
std::optional<std::string> read_small_text(const fs::path& p) {
  auto r = safe_read::read_regular(p, safe_read::kSmallRecordCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Keeps the lane's order and drops each member with a hold set, whatever its text. leave_decision
// draws both its empty check and the names it returns from this list, so an operator's answer
// can't move a held session.
std::vector<std::string> movable_names(const CapLane& lane) {
  std::vector<std::string> out;
  for (const auto& m : lane.members)
    if (!m.held) out.push_back(m.name);
  return out;
}

std::string reset_text(const CapLane& lane) {
  return lane.reset_epoch ? epoch_to_rfc3339(*lane.reset_epoch) : std::string("unknown");
}

// Passing now as the journal epoch puts the row in the file named after this pass's time, not
// after the lane's reset.
void wait_row(const fs::path& home, const CapLane& lane, std::int64_t now, const std::string& reason) {
  journal(home, lane.lane, now, Json{{"step", "decision"}, {"decision", "wait"}, {"reason", reason}});
}

}  // namespace

// The fixed words must match exactly, with no trimming or case folding, so " all" and "ALL" give
// no answer. After "some:" names are trimmed and empty pieces dropped: "some: a , ,b," gives a and
// b, while "some:" alone gives an AnswerSome without names, not nullopt.
std::optional<OperatorAnswer> answer_from_text(std::string_view a) {
  if (a == "superseded-by-reset") return AnswerSupersededByReset{};
  if (a == "wait") return AnswerWait{};
  if (a == "all") return AnswerAll{};
  if (!a.starts_with("some:")) return std::nullopt;
  AnswerSome some;
  std::string_view rest = a.substr(5);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma), text::Blanks::Unicode);
    if (!piece.empty()) some.names.emplace_back(piece);
    // Without a comma, substr(0, npos) above has taken the whole remainder, so the last name is
    // already stored when the loop ends.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return some;
}

// With nullopt, leave_decision goes by reset time, mode and sleep hours, just as if nobody had
// answered yet.
std::optional<OperatorAnswer> read_decision(const fs::path& agents_home, std::string_view lane) {
  const auto raw = read_small_text(decision_path(agents_home, lane));
  if (!raw) return std::nullopt;
  const auto doc = json_text::parse(*raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("answer");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return answer_from_text(it->get_ref<const std::string&>());
}

// The order of the checks is the policy: holds on the members come first, then the operator's
// answer, which overrides reset time, mode and sleep hours. Those three count only while there is
// no answer.
LeaveDecision leave_decision(const CapLane& lane, std::int64_t now, const std::optional<OperatorAnswer>& answer,
                             const agents_config::ProviderCapConfig& config) {
  const auto movable = movable_names(lane);
  if (movable.empty()) return Hold{"all-members-held"};
  if (answer) {
    if (std::holds_alternative<AnswerAll>(*answer)) return Leave{movable};
    if (const auto* some = std::get_if<AnswerSome>(&*answer)) {
      Leave out;
      // Walking movable instead of the answer keeps the lane's order and lets held, unknown or
      // repeated names fall away. The result may be empty and is still a Leave.
      for (const auto& name : movable)
        if (std::find(some->names.begin(), some->names.end(), name) != some->names.end()) out.names.push_back(name);
      return out;
    }
    if (std::holds_alternative<AnswerWait>(*answer)) return Hold{"operator-wait"};
    return Hold{"superseded-by-reset"};
  }
  // Tested before the subtraction below, which needs a value. Without a reset time the wait can't
  // be measured, so even auto mode asks.
  if (!lane.reset_epoch) return Ask{};
  // A cap that lifts soon is cheaper to sit out than a move of every session.
  if (*lane.reset_epoch - now < config.min_wait_minutes * 60) return Hold{"short-reset"};
  if (config.mode == "auto") return Leave{movable};
  // Nobody is awake to answer during the sleep hours, so the lane moves by itself.
  if (in_sleep_window(config, now)) return Leave{movable};
  return Ask{};
}

// Both parts must parse, so "1:" gives nullopt. The hour's sign doesn't carry over to the minutes:
// "-1:30" is -60 + 30 = -30, and "25:90" is 1590.
std::optional<std::int64_t> parse_sleep_hours(std::string_view side) {
  side = text::trim(side, text::Blanks::Unicode);
  const auto colon = side.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const text::DecimalForm signed_form{.plus = true, .minus = true, .leading_blanks = false};
  const auto h = text::parse_decimal<std::int64_t>(text::trim(side.substr(0, colon), text::Blanks::Unicode), signed_form);
  const auto m = text::parse_decimal<std::int64_t>(text::trim(side.substr(colon + 1), text::Blanks::Unicode), signed_form);
  if (!h || !m) return std::nullopt;
  return *h * 60 + *m;
}

bool in_sleep_window(const agents_config::ProviderCapConfig& config, std::int64_t now) {
  if (!config.sleep_hours) return false;
  const std::string_view hours = text::trim(*config.sleep_hours, text::Blanks::Unicode);
  if (hours.empty()) return false;
  // The first dash splits the window, so a minus sign can be read on the end side but not on the
  // start side.
  const auto dash = hours.find('-');
  if (dash == std::string_view::npos) return false;
  const auto start = parse_sleep_hours(hours.substr(0, dash));
  const auto end = parse_sleep_hours(hours.substr(dash + 1));
  if (!start || !end) return false;
  zone_time::Zone zone;
  if (config.sleep_timezone && !config.sleep_timezone->empty()) {
    auto z = zone_time::load_zone(*config.sleep_timezone);
    // A named zone that fails to load counts as outside the window and doesn't fall back to the
    // system zone, which could place the hours wrongly.
    if (!z) return false;
    zone = std::move(*z);
  } else {
    zone = zone_time::system_zone(env::var("TZ"));
  }
  // The offset is looked up for now itself, so daylight saving in force at that moment is counted.
  const std::int64_t local = now + zone.offset_at(now);
  // The % operator keeps the sign of a negative local time; adding a day and reducing again gives
  // 0 to 86399. For example, -3600 becomes 82800, which is 23:00.
  const std::int64_t secs_of_day = ((local % 86400) + 86400) % 86400;
  const std::int64_t minute = secs_of_day / 60;
  // The start is inside and the end outside, so equal bounds never match. A start after the end
  // wraps midnight: 23:00-07:00 gives 1380 and 420, so minute 120 is inside and minute 720 is not.
  if (*start <= *end) return *start <= minute && minute < *end;
  return minute >= *start || minute < *end;
}

fs::path journal_path(const fs::path& agents_home, std::string_view lane, std::int64_t epoch) {
  return agents_home / "provider-cap" / (lane_file_token(lane) + "-" + std::to_string(epoch) + ".jsonl");
}

// Failures come back as error codes and early returns, not exceptions, so a journal that can't be
// written doesn't interrupt the lane that called it.
void journal(const fs::path& agents_home, std::string_view lane, std::int64_t epoch, const Json& row) {
  std::error_code ec;
  fs::create_directories(agents_home / "provider-cap", ec);
  if (ec) return;
  const fs::path path = journal_path(agents_home, lane, epoch);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string line = json_text::compact_dumps(row, false) + "\n";
  // One write per row, so rows of two writers never interleave within a line.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The row goes before the file because run_leave_lane takes the file's existence to mean the
// question stands. If the process stops between the two, the next pass asks again instead of
// staying silent.
void open_question(const fs::path& agents_home, const CapLane& lane, std::int64_t now) {
  std::error_code ec;
  fs::create_directories(agents_home / "provider-cap", ec);
  const std::string question_id = "provider-cap:" + lane.lane;
  std::string members;
  for (const auto& m : lane.members) {
    if (!members.empty()) members += ", ";
    members += m.name + " (" + m.provider + ")";
  }
  const std::string question = "lane " + lane.lane + " capped, reset " + reset_text(lane) + ", members: " + members +
                               ". Answer: jiv agents provider-cap decide " + lane.lane +
                               " --answer all|some:<id,id>|wait";
  // The first member with a node supplies it, in lane order; it stays null when none has one.
  Json node = nullptr;
  for (const auto& m : lane.members)
    if (m.node) {
      node = *m.node;
      break;
    }
  Json row{{"ts", epoch_to_rfc3339(now)},
           {"type", "operator_question"},
           {"source", "daemon"},
           {"data",
            {{"question_id", question_id},
             {"question", question},
             {"choices", Json::array({"all", "some:<id,id>", "wait"})},
             {"node", node}}}};
  (void)append_questions_row(questions_path(agents_home), row);
  const Json file{{"question_id", question_id},
                  {"opened_at", epoch_to_rfc3339(now)},
                  {"reset_epoch", lane.reset_epoch ? Json(*lane.reset_epoch) : Json(nullptr)}};
  if (std::FILE* f = std::fopen(question_path(agents_home, lane.lane).c_str(), "wb")) {
    const std::string text = json_text::compact_dumps(file, false);
    (void)std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

std::string run_leave_lane(const fs::path& agents_home, const CapScan& scan, const CapLane& lane,
                           const std::optional<OperatorAnswer>& answer, const agents_config::ProviderCapConfig& config,
                           std::int64_t now, const LeaveDeps& deps) {
  const LeaveDecision decision = leave_decision(lane, now, answer, config);
  if (const auto* hold = std::get_if<Hold>(&decision)) {
    wait_row(agents_home, lane, now, hold->reason);
    return "wait: " + hold->reason;
  }
  if (const auto* leave = std::get_if<Leave>(&decision)) {
    (void)deps.refresh_usage();
    // Resolved once, after the usage refresh, and shared by all members moved in this pass. The
    // capped lane itself is excluded, so sessions aren't sent back to it.
    auto dests = destinations(scan, "default", {lane.lane});
    if (!dests) {
      wait_row(agents_home, lane, now, "destinations-unreadable: " + dests.error());
      return "wait: destinations-unreadable";
    }
    if (dests->empty()) {
      wait_row(agents_home, lane, now, "no-healthy-destination");
      return "wait: no-healthy-destination";
    }
    // Leave carries names but migrate_one needs the full member, hence the walk over the lane.
    // migrate_one returns nothing, so "acted" means the moves were attempted, not that they
    // succeeded.
    for (const auto& m : lane.members)
      if (std::find(leave->names.begin(), leave->names.end(), m.name) != leave->names.end())
        migrate_one(agents_home, lane, m, *dests, now, deps);
    return "acted";
  }
  std::error_code ec;
  // The open question stands until the operator answers it or the cap resets.
  if (fs::exists(question_path(agents_home, lane.lane), ec)) return "ask";
  open_question(agents_home, lane, now);
  (void)operator_notice::notify_operator_with(scrape::jiv_bin(), "provider cap: sessions stranded",
                                              "lane " + lane.lane + " capped (" + std::to_string(lane.members.size()) +
                                                  " member(s)), reset " + reset_text(lane) +
                                                  ". Run jiv agents provider-cap status for details.",
                                              std::string("jiv agents provider-cap status"));
  // Later passes return at the file check above, so a standing question adds no further rows.
  journal(agents_home, lane.lane, now, Json{{"step", "decision"}, {"decision", "ask"}});
  return "ask";
}

}  // namespace jiv::provider_cap::lanes
