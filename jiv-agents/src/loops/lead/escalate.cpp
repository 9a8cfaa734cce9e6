/*
 * Runs the escalation command as a bounded outside read and turns each outcome into one line of
 * text. A command that gives no result or exits non-zero yields a line starting "escalation
 * FAILED" and a note on stderr. A successful one has its output's prefix translated into who took
 * over the stalled units.
 */
#include "loops/lead/escalate.h"

#include <cstdio>

#include "base/text/text.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loop_lead {

namespace {

// The first `n` characters of UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  return std::string(text::first_code_points(s, n));
}

}  // namespace

std::string escalate_stalled(const std::string& jiv, const std::filesystem::path& cwd,
                             const std::vector<std::string>& stalled, std::string_view reason, std::string_view scope) {
  std::string ids;
  // The ids go over as one argument: a and b become "a,b". An id that itself holds a comma would
  // read as two.
  for (const auto& id : stalled) ids += (ids.empty() ? "" : ",") + id;
  std::vector<std::string> args = {"agents", "org", "escalate", "--stalled", ids, "--reason", std::string(reason)};
  // An empty scope is left out altogether, so the command does not receive an empty positional
  // argument.
  if (!scope.empty()) args.emplace_back(scope);
  // The escalation runs inside the lead's fire, so it takes its time from the
  // fire's budget like every other outside read.
  auto r = loopcheck::bounded_run::bounded_read(jiv, args, cwd, "lead escalate",
                                                loopcheck::read_bounds::stopgate_read_timeout());
  if (!r) {
    std::string why = r.error().kind == loopcheck::bounded_run::GhReadError::Kind::unrunnable ? r.error().detail
                                                                                               : r.error().render();
    std::fprintf(stderr, "lead: cannot run %s agents lead escalate: %s\n", jiv.c_str(), why.c_str());
    return "escalation FAILED: cannot run " + jiv + " agents lead escalate: " + why;
  }
  if (r->status != 0) {
    // Invalid bytes are replaced and blanks trimmed before the cut, so the 300 counts characters
    // of real message and no character is split.
    std::string t = first_chars(std::string(text::trim(text::utf8_lossy(r->err))), 300);
    std::fprintf(stderr, "lead: escalation failed: %s\n", t.c_str());
    return "escalation FAILED: " + t;
  }
  std::string out(text::trim(text::utf8_lossy(r->out)));
  // The prefix is dropped and the rest kept as it is: "lead:L1" becomes "escalated to the
  // presiding lead L1".
  if (out.size() >= 5 && out.rfind("lead:", 0) == 0) return "escalated to the presiding lead " + out.substr(5);
  if (out.size() >= 9 && out.rfind("operator:", 0) == 0) return "escalated to the operator as " + out.substr(9);
  // Output with neither prefix is taken whole as the operator's reference.
  return "escalated to the operator as " + out;
}

}  // namespace jiv::loop_lead
