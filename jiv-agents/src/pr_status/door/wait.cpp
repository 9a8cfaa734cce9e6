/*
 * Polls a pull request until it reaches the wanted state or the time runs out, then turns the last
 * answer into output text and an exit code. run_wait checks the request and loops over world.poll;
 * a wait for reviews goes to review_wait, which counts reviews with its own gh probe. Clock, sleep
 * and status poll come from WaitWorld, so the loop runs unchanged on a supplied world, and
 * real_world gives the live one. The status loop ends through emit_tick, after which each branch
 * adds its message and exit code.
 */
#include "pr_status/door/wait.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "github/facts/gh_probe.h"
#include "pr/push/gh_checks.h"
#include "pr_status/door/status_cache.h"
#include "pr_watch/gh_budget/gh_budget.h"
#include "pr/check_supersession/check_supersession.h"

namespace jiv::pr_status::wait {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// All in seconds. A shorter interval is raised to the last value, not refused.
constexpr double kDefaultTimeout = 900, kDefaultInterval = 60, kShortestInterval = 5;

/// `(?i)^(\d+(?:\.\d+)?)([smh])?$` read by hand: seconds, or none.
std::optional<double> parse_duration(std::string_view s) {
  // digits moves the shared index and reports whether it passed at least one digit, so both ".5"
  // and "5." are refused.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return std::nullopt;
  }
  const std::string number(s.substr(0, i));
  double scale = 1;
  if (i < s.size()) {
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'M' (0x4D) becomes 'm'
    // (0x6D).
    const char unit = static_cast<char>(s[i] | 0x20);
    // The unit must be the last character, so "1h30m" is refused.
    if (i + 1 != s.size() || (unit != 's' && unit != 'm' && unit != 'h')) return std::nullopt;
    scale = unit == 'm' ? 60 : unit == 'h' ? 3600 : 1;
  }
  // "1.5h" gives 1.5 * 3600 = 5400. strtod needs a terminated string, hence the copy of the digits
  // above.
  return std::strtod(number.c_str(), nullptr) * scale;
}

std::string text_of(const Json& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool true_at(const Json& value, const char* key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

std::string short_head(const std::string& head) { return head.substr(0, 8); }

// The first count that can be read is the baseline, so reviews already there do not end the wait,
// and it takes at least two successful reads to succeed.
DoorOutput review_wait(const std::string& cwd, std::uint64_t pr, double timeout, double interval,
                       const WaitWorld& world) {
  const double start = world.now();
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  std::optional<std::string> slug = cache::git_slug(cwd);
  std::optional<std::int64_t> baseline, last;
  std::uint64_t reads = 0;
  for (;;) {
    ++reads;
    // A slug that could not be read is tried again each round; until there is one, no gh call is
    // made.
    if (!slug) slug = cache::git_slug(cwd);
    std::optional<std::int64_t> count;
    if (slug) {
      auto run = probe.run_gh(
          {"api", fmt::format("repos/{}/pulls/{}/reviews?per_page=100", *slug, pr), "--jq", "length"}, cwd);
      if (run && run->ok) count = text::parse_decimal<std::int64_t>(text::trim(run->out, text::Blanks::Unicode), {true, true, false});
    }
    if (count) {
      if (!baseline) baseline = count;
      // The baseline never moves. With 3 at the start, a drop to 2 and a return to 3 change
      // nothing, while 4 ends the wait as 1 new review.
      if (*count > *baseline)
        return {"", 0,
                fmt::format("wait: {} new review(s) on PR {} ({} -> {}).\n{}", *count - *baseline, pr, *baseline, *count,
                            spend_note(probe.calls(), reads, "review"))};
      last = count;
    }
    // Stops when another sleep would pass the limit, not when the limit is reached. With a timeout
    // of 900 and an interval of 60, the last sleep begins at 840 seconds or before.
    if (world.now() - start + interval > timeout)
      return {"", 2,
              fmt::format("wait: still no new review after {}s; {}. Re-arm the wait or read the PR.\n",
                          static_cast<std::int64_t>(timeout),
                          last ? fmt::format("last count {}", *last) : std::string("no read succeeded"))};
    world.sleep(interval);
  }
}

}  // namespace

// An absent key gives nullopt, and run_wait uses its default. A string that does not parse gives
// 0, which run_wait refuses, so a typing error does not quietly become the default. Plain numbers
// are seconds.
std::optional<double> duration(const Json& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return parse_duration(text::trim(it->get<std::string>(), text::Blanks::Unicode)).value_or(0);
  return std::nullopt;
}

std::string spend_note(std::uint64_t gh_calls, std::uint64_t reads, const std::string& kind) {
  const auto budget = gh_budget::snapshot(gh_budget::ledger_path(), gh_budget::now_ms());
  return fmt::format("note: {} gh call(s) over {} {} read(s) this invocation, fleet budget {} of {} points in the last 60s\n",
                     gh_calls, reads, kind, budget.points_60s, budget.cap);
}

// The JSON goes alone to stdout so that it can be parsed; notes and the spend line go to stderr.
// The exit code is left to the caller.
DoorOutput emit_tick(const Json& value, const std::vector<std::string>& notes, std::uint64_t gh_calls,
                     std::uint64_t reads) {
  DoorOutput out;
  out.stdout_text = value.dump() + "\n";
  if (!notes.empty()) {
    for (std::size_t i = 0; i < notes.size(); ++i) out.stderr_text += (i ? "\n" : "") + notes[i];
    out.stderr_text += "\n";
  }
  out.stderr_text += spend_note(gh_calls, reads, "status");
  return out;
}

// Reports every outcome as a line of text, failures included, so the caller's own exit code
// stands. One failed cancel does not stop the others.
std::vector<std::string> cancel_in_flight(const std::string& head, const fs::path& cwd) {
  if (head.empty()) return {"wait: red, but the status names no head; no run cancelled"};
  const std::string short_sha = short_head(head);
  auto rows = pr_push::read_checks_rows("gh", cwd, head);
  if (!rows) return {fmt::format("wait: cancel FAILED: cannot read the runs on {}: {}", short_sha, rows.error())};
  Json listed = Json::array();
  for (auto& r : *rows) listed.push_back(r);
  // Keeps only the latest row of each check name, so that an older, replaced row does not count as
  // in flight.
  Json latest = check_supersession::latest_per_name(listed);
  std::vector<Json> in_flight;
  if (latest.is_array())
    for (const auto& row : latest) {
      const std::string bucket = text_of(row, "bucket");
      // Whatever is not one of the four finished buckets counts as in flight, even a row without a
      // bucket, which reads as "".
      if (bucket != "pass" && bucket != "fail" && bucket != "skipping" && bucket != "cancel") in_flight.push_back(row);
    }
  const auto ids = pr_push::pending_run_ids(in_flight);
  if (ids.empty()) return {fmt::format("wait: red at {}; no run in flight to cancel", short_sha)};
  std::vector<std::string> lines;
  for (std::uint64_t id : ids) {
    // The doubled braces are fmt escapes: for id 7 the path is
    // repos/{owner}/{repo}/actions/runs/7/cancel, and gh fills in the owner and repository from
    // the checkout in cwd.
    auto done = pr_push::gh_api("gh", cwd, fmt::format("repos/{{owner}}/{{repo}}/actions/runs/{}/cancel", id),
                                {"-X", "POST"});
    lines.push_back(done ? fmt::format("wait: red at {}; cancelled run {}", short_sha, id)
                         : fmt::format("wait: red at {}; cancel of run {} FAILED: {}", short_sha, id, done.error()));
  }
  return lines;
}

WaitWorld real_world() {
  WaitWorld w;
  // A steady clock, so that setting the system time neither cuts the wait short nor stretches it.
  w.now = [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); };
  w.sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  w.poll = [](const std::string& cwd, std::uint64_t pr) {
    // The head is read before each status, so that after a push a fresh row of the earlier head
    // does not answer.
    cache::HeadRead head = cache::head_read(cwd, pr);
    // After a failed read an empty head_sha is passed, not nullopt. With nullopt cached_status
    // would accept a fresh row of any head.
    Json given = head.head ? *head.head : Json::object({{"head_sha", ""}});
    StatusAnswer a = cache::cached_status(cwd, pr, false, given);
    a.gh_calls += head.calls;
    return a;
  };
  return w;
}

DoorOutput run_wait(const Json& request) { return run_wait(request, real_world()); }

DoorOutput run_wait(const Json& request, const WaitWorld& world) {
  const double timeout = duration(request, "timeout").value_or(kDefaultTimeout);
  double interval = duration(request, "interval").value_or(kDefaultInterval);
  // The negated comparisons also catch NaN, which compares false with everything; isfinite catches
  // infinity. The 0 of an unparsable string ends here as well.
  if (!(timeout > 0) || !(interval > 0) || !std::isfinite(timeout) || !std::isfinite(interval))
    return {"", 2, "jiv do pr wait: --timeout/--interval must parse (30m, 90s, 1h)\n"};
  std::string until = "settled";
  if (request.is_object())
    if (auto it = request.find("until"); it != request.end() && it->is_string()) until = it->get<std::string>();
  if (until != "settled" && until != "red" && until != "green" && until != "review")
    return {"", 2, "jiv do pr wait: --until must be one of settled/red/green/review\n"};
  // Comes after the check, so 2 is raised to 5 while 0 or a negative interval is refused.
  interval = std::max(interval, kShortestInterval);
  const cache::DoorRequest req = cache::read_request(request);
  if (until == "review") return review_wait(req.cwd, req.pr_number(), timeout, interval, world);

  const double start = world.now();
  std::uint64_t calls = 0, reads = 0;
  for (;;) {
    StatusAnswer a = world.poll(req.cwd, req.pr_number());
    calls += a.gh_calls;
    ++reads;
    const Json& v = a.value;
    // A degraded answer describes an earlier state, so it may not end the wait as a conflict or
    // have runs cancelled as red.
    const bool degraded = v.is_object() && v.contains("stale_reason");
    // Tested before the verdict and for each goal of this loop, so a conflict ends the wait even
    // when the checks are green.
    if (!degraded && text_of(v, "mergeable") == "CONFLICTING" && text_of(v, "pr_state") == "OPEN") {
      DoorOutput out = emit_tick(v, a.notes, calls, reads);
      out.stderr_text += fmt::format(
          "wait: PR {} is CONFLICTING at {}. Integrate the base (`jiv do pr push`), then re-arm the wait.\n",
          req.pr_number(), short_head(text_of(v, "head")));
      out.code = 5;
      return out;
    }
    // Red ends a settled or red wait at once and cancels what is still running on that head. A
    // green wait polls on, as the verdict can still change.
    if (until != "green" && !degraded && text_of(v, "verdict") == "red") {
      DoorOutput out = emit_tick(v, a.notes, calls, reads);
      for (const auto& line : cancel_in_flight(text_of(v, "head"), req.cwd)) out.stderr_text += line + "\n";
      out.code = a.code;
      return out;
    }
    // A wait for red also ends here when the PR settles without turning red.
    if (true_at(v, until == "green" ? "green" : "settled")) {
      DoorOutput out = emit_tick(v, a.notes, calls, reads);
      out.code = a.code;
      return out;
    }
    if (world.now() - start + interval > timeout) {
      DoorOutput out = emit_tick(v, a.notes, calls, reads);
      std::string verdict = "None";
      if (v.is_object())
        if (auto it = v.find("verdict"); it != v.end() && it->is_string()) verdict = it->get<std::string>();
      out.stderr_text += fmt::format("wait: still not {} after {}s; last verdict {}. Re-arm the wait or read the PR.\n",
                                     until, static_cast<std::int64_t>(timeout), verdict);
      // A timeout must not look like success, so 0 becomes 2; another code, such as 4, is kept.
      out.code = a.code == 0 ? 2 : a.code;
      return out;
    }
    world.sleep(interval);
  }
}

}  // namespace jiv::pr_status::wait
