/*
 * The writers turn command-line values into pieces of wire JSON, and the runner parses the
 * assembled text back into a verb, so text that does not parse exits 1 before a server is asked.
 */
#include "mux/cli/verbs.h"

#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/cli/parsers.h"
#include "mux/cli/server_axis.h"

namespace jiv::mux_cli {

std::string quoted_json(std::string_view s) { return json_text::quote(s, false); }

std::string tab_sel_json(const proto::TabSel& sel) { return proto::records::to_text(sel); }

std::string dir_json(proto::Dir d) {
  std::string out;
  proto::append(out, d);
  return out;
}

// "id:4" becomes workspace id 4. "id:x" has no number and "id:+4" is turned away by the plus
// check, so both are taken whole as workspace names.
std::string squad_target_json(const std::optional<std::string>& squad) {
  proto::PaneTarget target;
  if (!squad) {
    target.v = proto::PaneTarget::CurrentRoute{};
  } else if (auto id = squad->starts_with("id:") ? text::parse_decimal<uint64_t>(std::string_view(*squad).substr(3)) : std::nullopt;
             id && (*squad)[3] != '+') {
    target.v = proto::PaneTarget::SquadId{*id};
  } else {
    target.v = proto::PaneTarget::SquadName{*squad};
  }
  return proto::records::to_text(target);
}

int run_verb_json(const std::optional<std::string>& flag, const std::optional<std::string>& env, bool json,
                  const std::string& verb_json) {
  auto verb = verb_from_json(verb_json);
  if (!verb) {
    std::fprintf(stderr, "jiv mux: %s\n", verb.error().c_str());
    return 1;
  }
  return run_on_existing_server(flag, env, json, *verb);
}

}  // namespace jiv::mux_cli
