/*
 * Looks up a record type by name, reads JSON text into that type and writes it back, so a caller
 * can exercise each listed codec through strings alone. The name table binds each name to an
 * instance of one template, which parses, reads and writes in that order. The first failing step
 * ends the run with its own error text.
 */
#include "mux/records/testing/reencode.h"

#include <functional>
#include <utility>

#include "base/json_text/json_text.h"
#include "mux/records/internal/tables.h"

namespace jiv::proto::records::testing {
namespace {

using Run = Result<std::string, std::string> (*)(std::string_view, Form);

// Both forms end in the same writer; they differ in the parser used and in the `Form` handed to
// `read_as`, so a record can be checked for equal behaviour on both paths.
template <class T>
Result<std::string, std::string> run(std::string_view text, Form form) {
  // A placeholder error, as `r` needs a value before the branches; each branch assigns it or
  // returns.
  Result<T, std::string> r = Err(std::string());
  if (form == Form::text) {
    auto parsed = json_text::parse_strict(text);
    if (!parsed) return Err(parsed.error().text);
    r = codec::read_as<T>(parsed->value, Form::text);
  } else {
    std::string error;
    auto parsed = json_text::parse(text, &error);
    if (!parsed) return Err(error);
    r = codec::read_as<T>(*parsed, Form::value);
  }
  if (!r) return Err(std::move(r.error()));
  std::string out;
  codec::Codec<T>::write(out, *r);
  return out;
}

// A new record must be added here to be reachable by name. Lists need entries of their own:
// `PaneList` runs the codec of a vector of `PaneInfo`.
const std::vector<std::pair<std::string_view, Run>>& runs() {
  static const std::vector<std::pair<std::string_view, Run>> all = {
      {"AgentRow", &run<AgentRow>},
      {"AgentRows", &run<std::vector<AgentRow>>},
      {"AnswerablePrompt", &run<AnswerablePrompt>},
      {"AnswerOption", &run<AnswerOption>},
      {"AgentBadge", &run<AgentBadge>},
      {"Reach", &run<Reach>},
      {"PanePlacement", &run<PanePlacement>},
      {"PaneTarget", &run<PaneTarget>},
      {"TabSel", &run<TabSel>},
      {"PlacementFallback", &run<PlacementFallback>},
      {"ResolvedPlacement", &run<ResolvedPlacement>},
      {"AgentLaunchRequest", &run<AgentLaunchRequest>},
      {"LayoutSpec", &run<LayoutSpec>},
      {"SlotBinding", &run<SlotBinding>},
      {"LayoutBinding", &run<LayoutBinding>},
      {"LayoutTreeSpec", &run<LayoutTreeSpec>},
      {"LayoutTreeChild", &run<LayoutTreeChild>},
      {"LayoutSlot", &run<LayoutSlot>},
      {"PortalSlot", &run<PortalSlot>},
      {"AnchoredLayoutSpec", &run<AnchoredLayoutSpec>},
      {"LayoutScope", &run<LayoutScope>},
      {"PaneInfo", &run<PaneInfo>},
      {"PaneList", &run<std::vector<PaneInfo>>},
      {"SquadMeta", &run<SquadMeta>},
      {"TabMeta", &run<TabMeta>},
      {"PaneMeta", &run<PaneMeta>},
      {"BlockMeta", &run<BlockMeta>},
      {"RestoreRow", &run<RestoreRow>},
  };
  return all;
}

}  // namespace

// Names match exactly, and an unlisted one is an ordinary error rather than a failure of the
// program.
Result<std::string, std::string> reencode(std::string_view record, std::string_view text, Form form) {
  for (const auto& [name, fn] : runs())
    if (name == record) return fn(text, form);
  return Err("unknown record " + std::string(record));
}

// The views point at string literals in the static table, so they stay valid after the call.
std::vector<std::string_view> record_names() {
  std::vector<std::string_view> out;
  for (const auto& r : runs()) out.push_back(r.first);
  return out;
}

}  // namespace jiv::proto::records::testing
