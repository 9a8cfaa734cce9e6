/*
 * Splits a report's words between two senders and maps the outcome to an exit code. The dispatch
 * takes out the session selector and hands the remaining words to the session report or the plain
 * one. The plain report returns 2 for words it cannot build from, 1 for an error other than an
 * absent or silent daemon, and 0 otherwise.
 */
#include "cli/entry/report_verb.h"

#include <chrono>
#include <cstdio>

#include "cli/entry/session_report_verb.h"
#include "client/rpc/client.h"
#include "client/verbs/report_params.h"

namespace jiv::report_verb {

namespace {

constexpr auto kReportBound = std::chrono::seconds(5);

}  // namespace

int run_report(const std::vector<std::string>& words, const paths::AgentsHome& home) {
  auto params = client_verbs::build_report_params(words);
  if (!params) {
    std::fprintf(stderr, "jiv-agents: %s\n", params.error().c_str());
    return 2;
  }
  protocol::Request req;
  req.id = 1;
  req.method = "agent.report";
  req.params = *params;
  auto outcome = call_running_within(home, req, kReportBound);
  // Hooks must not stall or fail over a daemon that is absent or slow: the report is simply lost.
  if (!outcome || *outcome) return 0;
  const auto& e = outcome->error();
  if (e.kind == client::ClientError::Kind::not_running || e.kind == client::ClientError::Kind::no_response) return 0;
  std::fprintf(stderr, "jiv-agents: report failed: %s\n", e.message().c_str());
  return 1;
}

int run_report_dispatch(entry::Words rest, const paths::AgentsHome& home) {
  auto words = client_verbs::expand_eq(std::vector<std::string>(rest.begin(), rest.end()));
  std::vector<std::string> kept;
  bool session = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--kind" && i + 1 < words.size()) {
      if (words[i + 1] == "session") {
        // The pair is not kept, since the session report refuses --kind as an unknown flag:
        // "--kind session --harness codex" passes on "--harness codex".
        session = true;
      } else {
        kept.push_back(words[i]);
        kept.push_back(words[i + 1]);
      }
      ++i;
      continue;
    }
    // A last --kind without a value is kept too.
    kept.push_back(words[i]);
  }
  if (session) return run_session_report(kept, home);
  return run_report(kept, home);
}

}  // namespace jiv::report_verb
