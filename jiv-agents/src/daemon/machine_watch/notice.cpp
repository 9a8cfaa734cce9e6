/*
 * Builds the operator's notice from a machine sample and decides whether it goes out. emit_notice
 * first checks the throttle against the last notice in MachineWatchState; a held notice returns
 * before any TickContext slot is read or a session is stopped. Otherwise it takes the text of
 * notice_body, appends and empties the slots, stops the busiest session where a runaway calls for
 * it, and then starts the notifier. Only a successful start moves last_notice. The JSON readers
 * give a fallback for missing or mistyped members, so a partial sample still yields a body.
 */
#include "daemon/machine_watch/notice.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "daemon/probes/host_probes.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/operator_notice.h"

namespace jiv::machine_watch::arm {

using json_text::Json;

namespace {

std::optional<double> number_of(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string text_or(const Json& o, const char* key, const char* fallback) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Parsed JSON holds 7 as unsigned, while a value built from a C++ int is held as signed; both give
// 7, and a negative one gives 0.
std::uint64_t count_or_zero(const Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::string gb_or_unmeasured(std::optional<double> v) { return v ? fmt::format("{:.1f}", *v) : "unmeasured"; }

// The top session for a control stop: the highest numeric `cpu_pct`, the later
// of equal ones; elements without one rank below all others.
const Json* top_session(const Json& sessions) {
  const Json* best = nullptr;
  std::pair<int, double> best_key{0, 0};
  for (const auto& s : sessions) {
    const auto cpu = number_of(s, "cpu_pct");
    // The first half of the key marks a measured value, so even 0% ranks above a session without a
    // figure.
    const std::pair<int, double> key = cpu ? std::pair<int, double>{1, *cpu} : std::pair<int, double>{0, 0};
    if (!best || key >= best_key) {
      best = &s;
      best_key = key;
    }
  }
  return best;
}

}  // namespace

std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // on a character start: with n = 2, "aéb" keeps its first three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return s.substr(0, i);
    ++chars;
  }
  return s;
}

std::string notice_body(const std::string& message, const machine_sample::probe::MachineSample& sample) {
  std::string body = message;
  if (sample.sessions && sample.sessions->is_array() && !sample.sessions->empty()) {
    std::vector<const Json*> order;
    for (const auto& s : *sample.sessions) order.push_back(&s);
    // Highest cpu_pct first, sessions without one last. Equal ones keep the sample's order: of 40,
    // 40 and 12 the first 40 leads here, although top_session would pick the second.
    std::stable_sort(order.begin(), order.end(), [](const Json* a, const Json* b) {
      const auto ca = number_of(*a, "cpu_pct"), cb = number_of(*b, "cpu_pct");
      if (!cb) return ca.has_value();
      return ca && *ca > *cb;
    });
    std::vector<std::string> items;
    for (std::size_t i = 0; i < order.size() && i < 3; ++i) {
      const Json& s = *order[i];
      items.push_back(fmt::format("{} [{}] {:.1f}% ({})", text_or(s, "name", "unknown worker"),
                                  text_or(s, "session_id", "unknown session"), number_of(s, "cpu_pct").value_or(0),
                                  text_or(s, "top_command", "command unknown")));
    }
    body += "; top sessions: " + fmt::format("{}", fmt::join(items, ", "));
  }
  if (sample.mux_issues && sample.mux_issues->is_array() && !sample.mux_issues->empty()) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < sample.mux_issues->size() && i < 5; ++i) {
      const Json& m = (*sample.mux_issues)[i];
      items.push_back(fmt::format("{} socket={} owner={}", text_or(m, "kind", "unknown"), text_or(m, "socket", "unknown"),
                                  text_or(m, "owner_session", "unknown")));
    }
    body += "; mux findings: " + fmt::format("{}", fmt::join(items, ", "));
  }
  if (!sample.top_cpu.empty()) {
    std::vector<std::string> items;
    for (const auto& r : sample.top_cpu) items.push_back(fmt::format("{} ({:.1f}%)", r.command, r.cpu_percent));
    body += " top: " + fmt::format("{}", fmt::join(items, ", "));
  }
  // Memory is part of every body; a missing figure reads "unmeasured" so that it cannot be taken
  // for zero.
  body += fmt::format("; compressor {} GB, swap {} of {} GB, {} zombies", gb_or_unmeasured(sample.compressor_gb),
                      gb_or_unmeasured(sample.swap_used_gb), gb_or_unmeasured(sample.swap_total_gb),
                      sample.zombies ? std::to_string(*sample.zombies) : std::string("unmeasured"));
  if (sample.top_names && sample.top_names->is_array() && !sample.top_names->empty()) {
    // top_name_rows puts the largest group first, so element 0 is enough.
    const Json& g = (*sample.top_names)[0];
    body += fmt::format("; largest group {} x{} (ppid {})", text_or(g, "name", "?"), count_or_zero(g, "count"),
                        count_or_zero(g, "ppid"));
  }
  return body;
}

WatchOutcome emit_notice(MachineWatchState& state, const machine_sample::probe::MachineSample& sample,
                         const std::string& message, Instant now, const std::string& title, const std::string& kind,
                         TickContext& ctx) {
  const auto throttle = std::chrono::seconds(60 * static_cast<std::int64_t>(sample.throttle_minutes));
  // A last notice later than now, as after the clock was set back, does not throttle; otherwise
  // the wait could outlast throttle_minutes.
  if (state.last_notice && now >= *state.last_notice) {
    const auto passed = now - *state.last_notice;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(passed);
    if (whole < throttle) {
      auto remaining = (throttle - whole).count();
      // The seconds left are rounded down: 3570.5 s into a throttle of 3600 s gives 3600 - 3570 =
      // 30, less one for the started second, so 29.
      if (passed > whole) remaining -= 1;
      return WatchOutcome{cut_chars(fmt::format("hot, notice held {}s more: {}", remaining, message)), kind,
                          std::string("throttled"), 0};
    }
  }
  std::string body = notice_body(message, sample);
  // std::exchange empties each slot as it is read, so its text cannot appear again in a second
  // notice from this context.
  if (auto e = std::exchange(ctx.brake_error, std::nullopt)) body += "; spawn brake write failed: " + *e;
  if (auto note = std::exchange(ctx.action_note, std::nullopt)) body += *note;
  // A hold is tested first because it takes the place of the session stop in this notice.
  if (auto hold = std::exchange(ctx.hold_text, std::nullopt)) {
    body += "; " + *hold + "; the spawn brake and session stop wait for the next runaway tick";
  } else if (title == "Machine overloaded" && !ctx.fleet_minority) {
    // Stays empty without sessions, without a text session_id or when the stop gives no result;
    // the body then says that the control stop was unavailable.
    std::optional<std::string> stopped;
    if (sample.sessions && sample.sessions->is_array() && !sample.sessions->empty()) {
      const Json* top = top_session(*sample.sessions);
      if (top && top->is_object()) {
        auto sid = top->find("session_id");
        if (sid != top->end() && sid->is_string()) {
          const auto id = sid->get<std::string>();
          auto result = ctx.stop_session ? ctx.stop_session(ctx.home, id) : daemon::stop_session_for_home(ctx.home, id);
          if (result)
            stopped = (result->second ? "; confirmed control stop: " : "; control stop not confirmed: ") + result->first;
        }
      }
    }
    body += stopped.value_or("; control stop unavailable: no unique registered top session");
  }
  // The session stop has to come before this call because the body reports its result.
  if (operator_notice::notify_operator_with(scrape::jiv_bin(), title, body, std::nullopt)) {
    state.last_notice = now;
    return WatchOutcome{cut_chars("notified: " + message), kind, std::nullopt, 1};
  }
  return WatchOutcome{cut_chars(message), kind, std::string("notify_failed"), 0};
}

}  // namespace jiv::machine_watch::arm
