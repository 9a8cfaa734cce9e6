/*
 * Turns the location of a companion program into a timestamped record of whether it was found. A
 * path or bare name goes through executable(), which settles it by a check of the file or a walk
 * along PATH, and the outcome picks the state and the reason text. The worker is the exception:
 * its lookup result is taken as handed in. The digest puts its setting in front of the program
 * check, so a digest switched off skips the search.
 */
#include "doctor/product_boundary/product_boundary.h"

#include <sys/stat.h>

#include <chrono>

#include "mux/settings/companions.h"
#include "mux/settings/config_lookup.h"
#include "os/env/env.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::product_boundary {

namespace fs = std::filesystem;

std::string_view word(Availability a) {
  switch (a) {
    case Availability::available: return "available";
    case Availability::unavailable: return "unavailable";
    case Availability::incompatible: return "incompatible";
    case Availability::unmeasured: return "unmeasured";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. Without a default
  // label, a compiler can warn when a new enumerator has no case.
  return "unmeasured";
}

std::string_view word(DigestState s) {
  switch (s) {
    case DigestState::disabled_by_config: return "disabled_by_config";
    case DigestState::backend_unavailable: return "backend_unavailable";
    case DigestState::available: return "available";
  }
  return "available";
}

uint64_t observed_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The clamp comes before the cast, since a reading of -5 would wrap to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

namespace {

bool executable_file(const fs::path& p) {
  struct stat st {};
  // stat follows links, so the target is what counts. One execute bit of the three is enough: mode
  // 0001 passes, whether or not this user may run the file.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name) {
  const auto path = env::var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  // Entries are tried in order: "/a::/b" gives "/a", then an empty entry tried as the bare name,
  // then "/b". After the last colon, find returns npos and substr takes the whole remainder.
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

fs::path resolve_runtime_bin() {
  fs::path located = mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents");
  // Any answer but the bare name is returned unchecked, even if no file is there; executable()
  // judges it later.
  if (located != fs::path("jiv-agents")) return located;
  if (auto hit = find_on_path("jiv-agents")) return *hit;
  return located;
}

std::optional<fs::path> executable(const std::string& located) {
  // A bare name is what the lookup falls back to: the one PATH search decides.
  if (located.find('/') == std::string::npos) return find_on_path(located);
  // A name with a slash is not looked up on PATH; a relative one is taken from the working
  // directory.
  if (executable_file(located)) return fs::path(located);
  return std::nullopt;
}

ComponentObservation agent_runtime_observation(const std::string& located_agents) {
  ComponentObservation o;
  o.component = "jiv-agents";
  o.requirement = "attach-time overlays (digest, feed, org, needs) and agent lifecycle views";
  o.observed_at = observed_now();
  if (auto p = executable(located_agents)) {
    o.availability = Availability::available;
    o.reason = "resolved " + p->string();
  } else {
    o.availability = Availability::unavailable;
    o.reason = "jiv-agents not found";
  }
  return o;
}

ComponentObservation graph_worker_observation(const std::optional<fs::path>& worker) {
  ComponentObservation o;
  o.component = "jiv-agents-worker";
  o.requirement = "native graph operations (board rank, defer) and every keeper-backed read";
  o.observed_at = observed_now();
  if (worker) {
    o.availability = Availability::available;
    o.reason = "resolved " + worker->string();
  } else {
    o.availability = Availability::unavailable;
    o.reason = "jiv-agents-worker not found (set JIV_AGENTS_WORKER or install the runtime)";
  }
  return o;
}

// The setting is read first. A value that is neither true nor false, such as "maybe", does not
// compare equal to false, so it goes on to the program check just as an unset one does.
DigestObservation digest_observation(const fs::path& cwd, const std::string& located_agents) {
  DigestObservation o;
  o.observed_at = observed_now();
  // Only a value that reads as false turns the digest off.
  if (auto on = mux_config::mux_setting(cwd, "mux", "attach_digest"); on && mux_config::parse_bool(*on) == false) {
    o.state = DigestState::disabled_by_config;
    o.reason = "config.mux.attach_digest=false: the digest is off by choice";
  } else if (executable(located_agents)) {
    o.state = DigestState::available;
    o.reason = "the digest backend resolved";
  } else {
    o.state = DigestState::backend_unavailable;
    o.reason = "the digest is enabled but jiv-agents could not be resolved";
  }
  return o;
}

}  // namespace jiv::product_boundary
