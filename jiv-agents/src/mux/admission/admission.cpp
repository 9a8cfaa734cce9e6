/*
 * Decides whether one more agent process or pane may start, and turns a refusal into one line of
 * text. Fleet admission runs its checks in a fixed order, and the first one to refuse ends the
 * run: agent identity, off switch, brake file, ceiling, lock, census. The lock is taken before the
 * census and then moves into the permit, so a caller can record its child under the same lock. Tab
 * admission only compares two numbers and takes no lock.
 */
#include "mux/admission/admission.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/state_layout/state_layout.h"
#include "mux/admission/census.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::process_admission {

namespace {

constexpr unsigned kDefaultMax = 400;
constexpr unsigned kDefaultGroupMax = 4;

// Builds fleet refusals only; admit_tab fills in its own Decision because its scope and ceiling
// differ.
Failure refuse(std::optional<std::uint64_t> count, unsigned ceiling, Reason reason, std::string detail) {
  return Failure{Decision{false, count, ceiling, Scope::fleet, reason}, std::move(detail)};
}

void not_measuring_receipt(const std::string& text) {
  std::fprintf(stderr, "process admission is not measuring: %s; admitting, the spawn below reports its own limit\n",
               text.c_str());
}

// A float passes neither test, so 120.5 gives none, as does -5. The unsigned test comes first
// because a value above the signed 64-bit range would not survive the signed read.
std::optional<std::uint64_t> non_negative(const json_text::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The variable wins over the home directory. With neither there is no path, which machine_brake
// reads as no brake.
std::optional<std::filesystem::path> brake_path() {
  if (auto p = env::nonempty("JIV_MACHINE_BRAKE")) return std::filesystem::path(*p);
  auto home = env::var("HOME");
  if (!home) return std::nullopt;
  return state_layout::place(std::filesystem::path(*home) / ".jiv", "machine-brake.json");
}

}  // namespace

std::string_view scope_text(Scope s) { return s == Scope::fleet ? "fleet" : "tab"; }

std::string_view reason_text(Reason r) {
  switch (r) {
    case Reason::over_limit: return "over-limit";
    case Reason::measurement_unavailable: return "measurement-unavailable";
    case Reason::lock_unavailable: return "lock-unavailable";
    case Reason::machine_runaway: return "machine-runaway";
  }
  // Reached only by a value outside the enum; the switch names each enumerator and has no default.
  return "over-limit";
}

// With 400 counted of 400 this gives "process admission refused: count=400 ceiling=400 scope=fleet
// reason=over-limit".
std::optional<std::string> Decision::refusal() const {
  if (admitted) return std::nullopt;
  return fmt::format("process admission refused: count={} ceiling={} scope={} reason={}",
                     count ? std::to_string(*count) : std::string("unknown"), ceiling, scope_text(scope),
                     reason_text(reason));
}

std::string Failure::message() const {
  std::string out = decision.refusal().value_or("process admission admitted");
  if (!detail.empty()) out += ": " + detail;
  return out;
}

Result<void, std::string> Permit::record_child(pid_t pid) {
  // The holder of the lock appends under it: taking it again would wait on itself.
  if (lock && lock->held()) return record_child_locked(static_cast<std::uint32_t>(pid));
  // Permits without a held lock come here: tab permits, unmeasured ones and released ones. This
  // path takes the admission lock itself, so it may wait for it.
  return process_admission::record_child(static_cast<std::uint32_t>(pid));
}

// Afterwards record_child takes the lock anew instead of appending under this one.
void Permit::release() { lock.reset(); }

// True means admission is off. An unset variable leaves it on, but a variable set to an empty
// string matches no accepted word and is an error.
Result<bool, std::string> admission_disabled() {
  auto raw = env::var("JIV_PROCESS_ADMISSION");
  if (!raw) return false;
  if (!text::valid_utf8(*raw))
    return Err(std::string(
        "JIV_PROCESS_ADMISSION is not valid UTF-8; accepted values are on|true|1|yes and off|false|0|no"));
  std::string v(text::trim(*raw));
  // Folds ASCII letters only, so the locale has no say: " OFF " is trimmed, becomes "off" and
  // returns true.
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "on" || v == "true" || v == "1" || v == "yes") return false;
  if (v == "off" || v == "false" || v == "0" || v == "no") return true;
  return Err(fmt::format("JIV_PROCESS_ADMISSION={} is invalid; accepted values are on|true|1|yes and off|false|0|no",
                         text::debug_quoted(*raw)));
}

Result<unsigned, std::string> configured_max_processes() {
  auto raw = env::var("JIV_PROCESS_ADMISSION_MAX");
  if (!raw) return kDefaultMax;
  if (!text::valid_utf8(*raw)) return Err(std::string("process_admission.max_processes is not valid UTF-8"));
  auto n = text::parse_decimal<std::uint32_t>(*raw);
  // Zero is rejected because the later test is count >= max, which a ceiling of 0 would make true
  // for every spawn.
  if (!n || *n == 0) return Err(std::string("process_admission.max_processes is missing or invalid"));
  return static_cast<unsigned>(*n);
}

// A zero or unparsable value falls through to the next source without an error: explicit 0 with
// the variable at 6 gives 6, and with the variable at 0 gives 4.
unsigned configured_pane_group_max(std::optional<unsigned> explicit_max) {
  if (explicit_max && *explicit_max > 0) return *explicit_max;
  if (auto raw = env::var("JIV_MUX_PANE_GROUP_MAX"))
    if (auto n = text::parse_decimal<std::uint32_t>(*raw); n && *n > 0) return *n;
  return kDefaultGroupMax;
}

// A missing, malformed or expired record reads as no brake, so a damaged file does not stop
// spawns.
std::optional<std::string> machine_brake() {
  auto path = brake_path();
  if (!path) return std::nullopt;
  auto text = safe_read::read_regular(*path, 1 << 20);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto until_it = doc->find("until_epoch");
  if (until_it == doc->end()) return std::nullopt;
  auto until = non_negative(*until_it);
  if (!until) return std::nullopt;
  if (time_text::now_epoch_secs() >= *until) return std::nullopt;
  // The clock is read a second time and may have reached the end since the test above. The clamp
  // keeps the unsigned subtraction from wrapping to a huge number.
  const std::uint64_t now = time_text::now_epoch_secs();
  const std::uint64_t left = *until > now ? *until - now : 0;
  std::string reason = "unspecified";
  if (auto r = doc->find("reason"); r != doc->end() && r->is_string()) reason = r->get<std::string>();
  std::string group = "unmeasured";
  // A null group counts as absent and stays "unmeasured"; a group that is not an object still
  // prints, as "? x0 (ppid 0)".
  if (auto g = doc->find("group"); g != doc->end() && !g->is_null()) {
    std::string name = "?";
    std::uint64_t count = 0, ppid = 0;
    if (g->is_object()) {
      if (auto n = g->find("name"); n != g->end() && n->is_string()) name = n->get<std::string>();
      if (auto c = g->find("count"); c != g->end()) count = non_negative(*c).value_or(0);
      if (auto p = g->find("ppid"); p != g->end()) ppid = non_negative(*p).value_or(0);
    }
    std::string cores;
    auto fleet = doc->find("fleet_cores");
    auto machine = doc->find("machine_cores");
    if (fleet != doc->end() && machine != doc->end() && fleet->is_number() && machine->is_number())
      cores = fmt::format(" (fleet {:.1f} of {:.1f} machine cores)", fleet->get<double>(), machine->get<double>());
    group = fmt::format("{} x{} (ppid {}){}", name, count, ppid, cores);
  }
  return fmt::format("machine runaway brake holds ({}s left): {}; largest group {}", left, reason, group);
}

// Works on the text because the errno is no longer at hand here. It relies on the "(os error N)"
// form that census.cpp writes into its messages.
std::string enrich_fd_ceiling(const std::string& text) {
  if (text.find("os error 24") == std::string::npos && text.find("os error 23") == std::string::npos &&
      text.find("Too many open files") == std::string::npos)
    return text;
  // Zeroed first, so a failed getrlimit prints 0 and not an indeterminate value.
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const auto soft = static_cast<unsigned long long>(lim.rlim_cur);
  return fmt::format(
      "{}; failed to spawn pty child: this mux server is at its open-file ceiling ({} of {} fds in use). Raise it "
      "with setrlimit(RLIMIT_NOFILE) at server start, or restart the server to reclaim descriptors (this kills live "
      "panes)",
      text, soft, soft);
}

Result<Permit, Failure> admit_agent_spawn() {
  // An unset or empty identity is not an agent, so nothing further is read. The count of 0 means
  // nothing was measured.
  if (!env::nonempty("JIV_AGENT_SELF")) return Permit{0, kDefaultMax, std::nullopt, Scope::fleet};
  auto disabled = admission_disabled();
  // The configured ceiling has not been read yet, so refusals up to this point carry the default.
  if (!disabled) return Err(refuse(std::nullopt, kDefaultMax, Reason::measurement_unavailable, disabled.error()));
  if (*disabled) return Permit{0, kDefaultMax, std::nullopt, Scope::fleet};
  // Comes before the ceiling is parsed, so a holding brake is reported even when the ceiling is
  // malformed.
  if (auto brake = machine_brake()) return Err(refuse(std::nullopt, kDefaultMax, Reason::machine_runaway, *brake));
  auto max = configured_max_processes();
  if (!max) return Err(refuse(std::nullopt, kDefaultMax, Reason::measurement_unavailable, max.error()));
  LockOutcome lock = acquire_lock();
  if (!lock.lock) {
    // Running out of descriptors says nothing about the number of processes, so it admits with a
    // note on stderr. Other lock failures refuse.
    if (lock.exhausted) {
      not_measuring_receipt(lock.text);
      return Permit{0, *max, std::nullopt, Scope::fleet};
    }
    return Err(refuse(std::nullopt, *max, Reason::lock_unavailable, lock.text));
  }
  Census census = process_census();
  if (auto* c = std::get_if<CensusCount>(&census)) {
    // The count excludes the process about to start: 399 of 400 admits and fills the last place,
    // 400 refuses.
    if (c->count >= *max) return Err(refuse(c->count, *max, Reason::over_limit, {}));
    return Permit{c->count, *max, std::move(lock.lock), Scope::fleet};
  }
  // Failed reads refuse, while a census that could not measure for want of descriptors admits
  // below, still holding the lock.
  if (auto* u = std::get_if<CensusUnread>(&census))
    return Err(refuse(std::nullopt, *max, Reason::measurement_unavailable, enrich_fd_ceiling(u->text)));
  not_measuring_receipt(std::get<CensusNotMeasuring>(census).text);
  return Permit{0, *max, std::move(lock.lock), Scope::fleet};
}

Result<Permit, Failure> admit_tab(unsigned panes, std::optional<unsigned> explicit_max) {
  // An unknown switch value leaves the pane check on here, whereas fleet admission refuses on it.
  if (auto disabled = admission_disabled(); disabled && *disabled)
    return Permit{0, kDefaultGroupMax, std::nullopt, Scope::tab};
  const unsigned max = configured_pane_group_max(explicit_max);
  // The group's present panes are compared, so with a ceiling of 4, 3 panes admit and 4 refuse.
  if (panes >= max) return Err(Failure{Decision{false, panes, max, Scope::tab, Reason::over_limit}, {}});
  return Permit{panes, max, std::nullopt, Scope::tab};
}

// Once the identity is gone, admit_agent_spawn in this process, and in children that inherit its
// environment, takes the early admit. On macOS the priority call also clears background state the
// process may have inherited.
void claim_server_priority() {
  ::unsetenv("JIV_AGENT_SELF");
#ifdef __APPLE__
  ::setpriority(PRIO_DARWIN_PROCESS, 0, 0);
#endif
}

}  // namespace jiv::process_admission
