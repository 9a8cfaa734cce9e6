/*
 * Builds one line per reviewer from its name, an optional note on why its attestation does not
 * count, and the command to run. The plural form maps the list in order.
 */
#include "loopcheck/coverage/findings_lines.h"

#include "loopcheck/coverage/posture.h"
#include "loopcheck/coverage/self_review_floor.h"

namespace jiv::loopcheck::coverage {

std::string unattested_reviewer_line(const UnattestedReviewer& r, const std::optional<std::string>& harness,
                                     const std::optional<std::string>& sized_hint) {
  // A verdict at this head that is not a pass takes precedence over an older pass, so at most one
  // note is shown.
  std::string note;
  if (r.attested_not_pass) {
    note = " (attested at this head, verdict NOT pass)";
  } else if (r.superseded_pass_head) {
    note = " (passed at " + r.superseded_pass_head->substr(0, 8) + ", superseded by this head)";
  }
  // This name and the placeholder are settled before the lookup, and both are shown as "peer" with
  // different advice.
  if (r.name == "peer") return "peer" + note + " -> run `/jiv:review peer --attest`";
  if (r.name == posture::kSameModelLocalPlaceholder) return "peer" + note + " -> configure a cross-model peer or routed model";
  auto inv = self_review_floor::reviewer_invocation_for(r.name, harness);
  // With no known command, the name and note still make a line, so the reviewer is not lost from
  // the message.
  if (!inv) return r.name + note;
  std::string command = inv->command, recovery;
  if (r.name == "code-review") {
    // The sized command replaces the one for code-review alone; other reviewers keep theirs.
    if (sized_hint) command = *sized_hint;
    recovery = ", if the confirmed clean review did not emit, recover with `bash skills/review/scripts/emit-attestation.sh " +
               r.name + "`";
  }
  std::string self_cert = inv->self_certifying ? " [self-cert: asserts no review evidence]" : "";
  return r.name + note + " -> run `" + command + "`" + recovery + self_cert;
}

std::vector<std::string> unattested_reviewer_lines(const std::vector<UnattestedReviewer>& rs,
                                                   const std::optional<std::string>& harness,
                                                   const std::optional<std::string>& sized_hint) {
  std::vector<std::string> out;
  out.reserve(rs.size());
  for (const UnattestedReviewer& r : rs) out.push_back(unattested_reviewer_line(r, harness, sized_hint));
  return out;
}

}  // namespace jiv::loopcheck::coverage
