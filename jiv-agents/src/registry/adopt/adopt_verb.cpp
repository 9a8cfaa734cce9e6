/*
 * Parses the words of `adopt`, hands the one session id to `synthesize_and_adopt`, and reports the
 * outcome. Only the row's name goes to stdout; usage errors, the failure text, ids, scope and
 * activity go to stderr, so a caller can capture the name alone. The route returned with the row
 * decides which notes follow it: a row found by the registry route gets no "adopted" note, and
 * `activity_note` words a missing timestamp by route.
 */
#include "registry/adopt/adopt_verb.h"

#include <cstdio>

#include "base/time_text/time_text.h"
#include "client/verbs/py_text.h"
#include "client/verbs/report_params.h"
#include "registry/adopt/adopt_identity.h"

namespace jiv::adopt_identity {

namespace {

// An absent key and a value that is not a string both give an empty string, which the caller reads
// as "not set".
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// `now_secs` is passed in, so the result depends only on the arguments and the row. A timestamp 60
// seconds before it gives `last_activity_age_s=60`.
std::string activity_note(const Json& row, const std::string& route, int64_t now_secs) {
  auto it = row.find("last_message_at");
  if (it == row.end() || !it->is_string()) {
    if (route == kRouteManifest)
      return "no transcript resolved from the target manifest (that path resolves claude only); last_message_at=null";
    return "no transcript resolved for this session in the harness store; last_message_at=null";
  }
  const std::string at = it->get<std::string>();
  if (auto t = time_text::parse_rfc3339(at)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    // A timestamp ahead of the clock makes this negative; it then falls through to the last
    // return, which shows the raw text instead of an age.
    int64_t age = now_secs - secs;
    if (age >= 0)
      return "last_activity_age_s=" + std::to_string(age) +
             " (from the newest transcript entry, mtime fallback, read before the row write)";
  }
  return "last_message_at=" + at + " (unparseable or ahead of now)";
}

int run_adopt(const std::vector<std::string>& raw, const paths::AgentsHome& home) {
  const auto words = client_verbs::expand_eq(raw);
  std::optional<std::string> session;
  bool cross_project = false;
  for (const auto& w : words) {
    if (w == "--cross-project") {
      cross_project = true;
    } else if (w.size() >= 2 && w.rfind("--", 0) == 0) {
      // A bare `--` lands here too, while a word with a single dash is taken as the session id.
      std::fprintf(stderr, "jiv-agents: unknown adopt flag: %s\n", w.c_str());
      return 2;
    } else if (!session) {
      session = w;
    } else {
      std::fprintf(stderr, "jiv-agents: adopt takes one SESSION_ID (got extra: %s).\n",
                   client_verbs::echo_extra(w).c_str());
      return 2;
    }
  }
  if (!session) {
    std::fputs("jiv-agents: adopt needs a <session-id>\n", stderr);
    // Only a call with no words at all gets the usage text; `--cross-project` alone gets just the
    // line above.
    if (raw.empty()) {
      std::fputs("jiv-agents: usage: jiv-agents adopt <session-id | 8-hex short id>\n", stderr);
      std::fputs(
          "jiv agents adopt: accepts a harness session id or its 8-hex short id; resolves the registry, "
          ".jiv/target-state.md, then harness stores.\n",
          stderr);
    }
    return 2;
  }
  auto adopted = synthesize_and_adopt(*session, home.path(), cross_project);
  if (!adopted) {
    if (adopted.error().no_evidence())
      std::fprintf(stderr,
                   "jiv agents adopt: no evidence for session %s. Searched: the registry, .jiv/target-state.md "
                   "across git worktrees, and the harness session stores. Pass the full harness session id, or "
                   "`jiv agents list` to see registered agents.\n",
                   client_verbs::py_repr_str(*session).c_str());
    else
      std::fprintf(stderr, "jiv agents adopt: could not adopt %s: %s\n", session->c_str(),
                   adopted.error().message().c_str());
    return 13;
  }
  const std::string name = text_of(adopted->row, "name"), short_id = text_of(adopted->row, "short_id");
  std::printf("%s\n", name.c_str());
  // Flushed so that the name precedes the stderr notes when both streams share one destination.
  std::fflush(stdout);
  if (!short_id.empty())
    std::fprintf(stderr, "jiv agents adopt: short_id=%s (resolved from %s)\n", short_id.c_str(),
                 adopted->route.c_str());
  if (cross_project && adopted->route == kRouteHarnessStore) std::fputs("scope=cross-project\n", stderr);
  if (adopted->jiv_id && !adopted->jiv_id->empty())
    std::fprintf(stderr, "jiv agents adopt: jiv_id=%s\n", adopted->jiv_id->c_str());
  if (adopted->route != kRouteRegistry) {
    std::string how = short_id.empty() ? "address it as " + name : "short_id=" + short_id;
    std::fprintf(stderr, "adopted %s (%s)\n  %s\n", name.c_str(), how.c_str(),
                 activity_note(adopted->row, adopted->route, static_cast<int64_t>(time_text::now_epoch_secs())).c_str());
  }
  return 0;
}

}  // namespace jiv::adopt_identity
