/*
 * Runs a `jiv` view and shapes the outcome as a ViewRun; on a runner failure nothing is parsed,
 * and json stays unset.
 */
#include "checkin/beat/reader_rules.h"

#include "base/text/text.h"

namespace jiv::lead_checkin {

namespace {

ViewRun from_result(Result<VerbOutput, std::string> ran) {
  ViewRun out;
  if (!ran) {
    out.failure = std::move(ran.error());
    return out;
  }
  // Moved before the parse, which reads the text from its new place.
  out.output = std::move(*ran);
  out.json = json_text::parse(text::trim(out.output.out, text::Blanks::Unicode));
  return out;
}

}  // namespace

ViewRun run_view(const std::vector<std::string>& args) { return from_result(jiv_verb(args)); }

ViewRun run_view_within(const std::vector<std::string>& args, std::uint64_t limit_secs) {
  return from_result(jiv_verb_within(args, limit_secs));
}

}  // namespace jiv::lead_checkin
