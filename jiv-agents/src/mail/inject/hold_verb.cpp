/*
 * Parses the words of the mail-hold command, runs the one action that comes first in a fixed order
 * of checks, and turns its outcome into output and an exit code. Clock actions take their keys
 * directly and need no session; the gate, parking, lifting and the conversation arm work from the
 * --session token. Input and output pass through VerbIo, which the shorter run_mail_hold fills
 * from the process's own streams. self_status stands apart from the command and joins a session's
 * registry row with its clock.
 */
#include "mail/inject/hold_verb.h"

#include <unistd.h>

#include <ctime>
#include <istream>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "mail/header/held_release.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_conversation.h"
#include "mail/inject/hold_rows.h"
#include "mail/inject/hold_store.h"
#include "mail/inject/mail_gate.h"
#include "mail/inject/mail_park.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"

namespace jiv::mail_hold {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

constexpr std::string_view kNoSession = "mail-hold: --session <session-id> is required";

struct Args {
  std::map<std::string, std::optional<std::string>> values;  ///< value flags, last one wins
  std::vector<std::string> read_first, describe;
  bool gate = false, park_on_hold = false, park = false, run_parked = false, off = false, release = false,
       render = false;

  // A flag that is absent and a flag given last without a value both read as none, so callers
  // treat the two alike. The static gives the returned reference something that outlives the call.
  const std::optional<std::string>& value(const std::string& flag) const {
    static const std::optional<std::string> none;
    auto it = values.find(flag);
    return it == values.end() ? none : it->second;
  }
};

bool is_value_flag(std::string_view a) {
  for (std::string_view f :
       {"--session", "--arm", "--kind", "--minutes", "--clear", "--extend", "--read", "--status-line", "--policy"})
    if (a == f) return true;
  return false;
}

// The arguments, or the unknown one.
Result<Args, std::string> parse(const std::vector<std::string>& argv) {
  Args a;
  const std::map<std::string_view, bool Args::*> bools = {{"--gate", &Args::gate},
                                                          {"--park-on-hold", &Args::park_on_hold},
                                                          {"--park", &Args::park},
                                                          {"--run-parked", &Args::run_parked},
                                                          {"--off", &Args::off},
                                                          {"--release", &Args::release},
                                                          {"--render-digest", &Args::render}};
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (is_value_flag(w)) {
      // A value flag given last has no value, whatever an earlier one said.
      a.values[w] = i + 1 < argv.size() ? std::optional<std::string>(argv[++i]) : std::nullopt;
    } else if (w == "--read-first" || w == "--describe") {
      // Takes every remaining word as a key, even one that looks like a flag, so other flags must
      // come before these two.
      auto& keys = w == "--read-first" ? a.read_first : a.describe;
      keys.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    } else if (auto b = bools.find(w); b != bools.end()) {
      a.*(b->second) = true;
    } else {
      return Err(w);
    }
  }
  return a;
}

std::string utc_hms(Instant t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S UTC", &tm);
  return buf;
}

// The cast drops fractions of a millisecond, so an until less than one millisecond ahead gives 0,
// which describe counts as lapsed.
long long ms_until(Instant until, Instant now) { return std::chrono::duration_cast<milliseconds>(until - now).count(); }

std::optional<Clock> first_clock(const std::vector<std::string>& keys) {
  for (const auto& k : keys)
    if (auto c = read_clock(k)) return c;
  return std::nullopt;
}

// Writes the clock under the key as given, without passing it through identity_key and without
// calling set_policy for the row.
int manual_arm(const Args& a, VerbIo& io) {
  const std::string key = *a.value("--arm");
  // In seconds. This default also stands when --minutes does not parse as a number.
  std::int64_t window = 300;
  if (const auto& m = a.value("--minutes")) {
    std::string_view digits = *m;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (auto n = text::parse_decimal<std::uint64_t>(digits, {.plus = false})) {
      // Twice the window must still be a time a clock can hold.
      if (!negative && *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 240)) {
        io.err << "mail-hold: --minutes " << *m << " is too large\n";
        return 2;
      }
      // Ten minutes give 600 seconds; zero and negative numbers give one second, so the window is
      // never below 1.
      window = negative ? 1 : std::max<std::int64_t>(1, static_cast<std::int64_t>(*n) * 60);
    }
  }
  const std::string kind = a.value("--kind").value_or("idle");
  const Instant now = time_text::now();
  auto until = add_seconds(now, window);
  // For --minutes 10 the ceiling lies 1,200 seconds ahead, twice the window. A wall clock has
  // none, which is why the check below must look at the kind before taking an empty ceiling for a
  // time that does not fit.
  auto ceiling = kind == "wall" ? std::optional<Instant>() : add_seconds(now, 2 * window);
  if (!until || (kind != "wall" && !ceiling)) {
    io.err << "mail-hold: --minutes " << a.value("--minutes").value_or("") << " is too large\n";
    return 2;
  }
  if (auto w = write_clock(key, *until, window, kind, ceiling, std::nullopt); !w) {
    io.err << "mail-hold: arm failed: " << w.error() << "\n";
    return 2;
  }
  spawn_release_timer(key);
  return 0;
}

// Prints one JSON object with its keys in insertion order. With no clock or a lapsed one,
// remaining is null; a clock without an until reads "held"; one 90 seconds ahead reads "~2m". A
// lapsed clock still reports its source, kind and until.
int describe(const std::vector<std::string>& keys, VerbIo& io) {
  auto clock = first_clock(keys);
  const Instant now = time_text::now();
  const bool lapsed = clock && clock->until && ms_until(*clock->until, now) < 1;
  Json o = Json::object();
  o["lapsed"] = lapsed;
  if (!clock || lapsed)
    o["remaining"] = nullptr;
  else if (!clock->until)
    o["remaining"] = "held";
  else
    o["remaining"] = remaining_text(ms_until(*clock->until, now));
  o["source"] = clock && clock->source ? Json(*clock->source) : Json(nullptr);
  o["clock_kind"] = clock ? Json(clock->clock_kind) : Json(nullptr);
  o["until"] = clock && clock->until ? Json(clock_instant(*clock->until)) : Json(nullptr);
  io.out << o.dump() << "\n";
  return 0;
}

std::string status_line(const std::string& key, const std::optional<std::string>& policy) {
  // The policy decides, not the clock: anything but the exact bus-only text is reported as no
  // hold, even if a clock exists.
  if (policy != std::optional<std::string>(std::string(kBusOnly))) return key + ": no hold - mail delivers normally";
  auto clock = read_clock(key);
  std::string described = "no expiry";
  if (clock && clock->until) {
    if (clock->clock_kind == "wall")
      described = "wall clock, fixed deadline " + utc_hms(*clock->until);
    else if (!clock->ceiling)
      described = "quiet minutes idle clock, ceiling legacy unbounded";
    else
      described = "quiet minutes idle clock, ceiling " + utc_hms(*clock->ceiling);
  }
  const std::string hand_stamped = key + ": holding mail, no expiry (hand-stamped bus-only)";
  if (!clock) return hand_stamped;
  // The order of these checks matters. A conversation clock is recognised before a missing or
  // passed until is looked at, so it keeps its own wording; only other clocks reach the
  // hand-stamped or disagreement texts below.
  if (clock->source == std::optional<std::string>("conversation"))
    return key + ": holding mail, machine-armed while you talk (" + described +
           "), lifts about 2 min after your answer";
  if (!clock->until) return hand_stamped;
  const Instant now = time_text::now();
  if (*clock->until <= now)
    return key +
           ": holding mail, but the clock disagrees with the delivery gate - run `jiv agents mail hold --off` to "
           "clear it";
  return key + ": holding mail, " + described + ", lifts in " + remaining_text(ms_until(*clock->until, now));
}

int render(VerbIo& io) {
  if (!io.input) {
    io.err << "mail-hold: could not read held-mail render input\n";
    return 2;
  }
  auto release = mail_header::read_held_release(*io.input);
  if (!release) {
    io.err << "mail-hold: invalid held-mail render input: " << release.error() << "\n";
    return 2;
  }
  // A failed lookup of the harness's header is turned into none, so it does not stop the render.
  const std::string block = mail_header::render_held_release(*release, [](std::string_view harness) {
    auto at = harness_capabilities::packaged_mail_header_at(harness);
    return at ? *at : std::nullopt;
  });
  io.out << block;
  // Flushing here brings a write error out while it can still change the exit code.
  if (!io.out.flush()) {
    io.err << "mail-hold: could not write held-mail render: "
           << std::error_code(errno, std::generic_category()).message() << "\n";
    return 1;
  }
  return 0;
}

int lift(const Args& a, const std::string& token, VerbIo& io) {
  auto sid = set_policy(token, std::nullopt);
  if (!sid) {
    io.err << "mail-hold: no registry row carries session " << token << "\n";
    return 3;
  }
  // The token may be a name or a short id, while clock files are named by the key of the session
  // id, hence the use of the id that set_policy hands back.
  const std::string key = identity_key(*sid);
  if (a.release) {
    const Instant now = time_text::now();
    // A release leaves a wall clock that passed one second ago and starts the timer on it, where
    // --off alone just deletes the file. Given both flags, --release wins.
    if (auto past = add_seconds(now, -1)) (void)write_clock(key, *past, 1, "wall", std::nullopt, std::nullopt);
    spawn_release_timer(key);
  } else if (auto file = hold_sidecar_path(key)) {
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  }
  return 0;
}

int conversation_arm(const std::string& token, VerbIo& io) {
  const ArmOutcome o = arm_conversation(token);
  using K = ArmOutcome::Kind;
  switch (o.kind) {
    case K::Armed:
      io.out << "mail-hold: bus-only armed for " << o.key.value_or("") << " (conversation)\n";
      return 0;
    case K::ManualHoldStands:
      io.out << "mail-hold: hold for " << o.key.value_or("")
             << " stands (the conversation rules never overwrite a manual hold)\n";
      return 0;
    case K::ClockNotWritten:
      io.err << "mail-hold: could not write the conversation clock for " << token << "\n";
      return 1;
    case K::NoRow:
    case K::PolicyNotWritten:
      break;
  }
  io.err << "mail-hold: no registry row carries session " << token << "\n";
  return 3;
}

}  // namespace

std::string remaining_text(long long remaining_ms) {
  // 59,999 ms gives "~59s", 60,000 gives "~1m" and 60,001 gives "~2m". Negative time is raised to
  // 0 and reads "~0s".
  if (remaining_ms > 59'999) return "~" + std::to_string((remaining_ms + 59'999) / 60'000) + "m";
  return "~" + std::to_string(std::max(0LL, remaining_ms) / 1000) + "s";
}

int run_mail_hold(const std::vector<std::string>& args, VerbIo& io) {
  if (args.empty()) {
    io.err << kNoSession << "\n";
    return 2;
  }
  auto parsed = parse(args);
  if (!parsed) {
    io.err << "mail-hold: unknown argument " << text::debug_quoted(parsed.error()) << "\n";
    return 2;
  }
  const Args& a = *parsed;
  // The first test that holds decides the action and other action flags are ignored, so the order
  // is part of the behaviour. Everything down to --render-digest works without --session.
  if (a.value("--arm")) return manual_arm(a, io);
  if (const auto& key = a.value("--clear")) {
    // A key that is not storable has no path, so nothing is removed; that and a file already gone
    // both still exit 0.
    if (auto file = hold_sidecar_path(*key)) {
      std::error_code ec;
      std::filesystem::remove(*file, ec);
    }
    return 0;
  }
  if (const auto& key = a.value("--extend")) {
    auto r = extend_clock(*key);
    if (!r) return 2;
    if (*r) io.out << **r << "\n";
    return 0;
  }
  if (const auto& key = a.value("--read")) {
    if (auto c = read_clock(*key)) io.out << clock_json(*c) << "\n";
    return 0;
  }
  if (!a.read_first.empty()) {
    if (auto c = first_clock(a.read_first)) io.out << clock_json(*c) << "\n";
    return 0;
  }
  if (!a.describe.empty()) return describe(a.describe, io);
  if (const auto& key = a.value("--status-line")) {
    io.out << status_line(*key, a.value("--policy")) << "\n";
    return 0;
  }
  if (a.render) return render(io);
  const auto& session = a.value("--session");
  if (!session) {
    io.err << kNoSession << "\n";
    return 2;
  }
  const std::string& token = *session;
  if (a.gate) {
    const std::string body = io.input.value_or("");
    const GateDecision d = gate(token, body, time_text::now());
    // The parked line, when there is one, is printed in place of the gate's JSON. Without
    // --park-on-hold it is not even asked for.
    std::optional<std::string> parked = a.park_on_hold ? gate_parked_line(d, token, body) : std::nullopt;
    io.out << (parked ? *parked : gate_json(d)) << "\n";
    return 0;
  }
  if (a.park) {
    auto r = park_payload_inner(token, io.input.value_or(""));
    if (auto* line = std::get_if<std::string>(&r)) {
      io.out << *line << "\n";
      return 0;
    }
    return std::get<int>(r);
  }
  if (a.run_parked) return run_parked(token);
  if (a.off || a.release) return lift(a, token, io);
  // A session with no action flag arms the conversation hold.
  return conversation_arm(token, io);
}

int run_mail_hold(const std::vector<std::string>& args) {
  VerbIo io{std_streams::out(), std_streams::err(), std::nullopt};
  // On a terminal, input stays none and the verb does not wait for typing.
  if (!::isatty(STDIN_FILENO)) {
    // Read errors keep what was read: a short body is still the body.
    io.input = std::string(std::istreambuf_iterator<char>(std_streams::in()), std::istreambuf_iterator<char>());
  }
  return run_mail_hold(args, io);
}

Result<std::string, std::string> self_status(std::string_view token) {
  auto reg = registry_read::load(paths::AgentsHome::shared_registry_json());
  if (!reg) return Err("agent registry unreadable: " + reg.error().message());
  const state::RegistryEntry* row = nullptr;
  // gate_row_among would not do here: it answers none both for no matching row and for a row
  // without a session id, and the two get different messages below.
  for (const auto& r : reg->agents)
    if (row_matches_token(r, token)) {
      row = &r;
      break;
    }
  if (!row) return Err("no registry row carries session " + std::string(token));
  if (!row->harness_session_id) return Err("registry row for session " + std::string(token) + " has no session id");
  auto clock = read_clock(identity_key(*row->harness_session_id));
  const bool live = clock && clock->live_at(time_text::now());
  Json o = Json::object();
  o["clock_live"] = live;
  o["clock_until"] = clock && clock->until ? Json(clock_instant(*clock->until)) : Json(nullptr);
  o["delivery_policy"] = row->delivery_policy ? Json(*row->delivery_policy) : Json(nullptr);
  // True only while the clock is live; a lapsed conversation clock reports false, though
  // clock_until still shows its time.
  o["conversation"] = live && clock->source == std::optional<std::string>("conversation");
  return o.dump();
}

}  // namespace jiv::mail_hold
