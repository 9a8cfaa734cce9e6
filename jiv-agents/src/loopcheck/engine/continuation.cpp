/*
 * Rewrites the continuation field of a JSON result for the pi harness. Arguments that do not
 * parse, another harness, text that is not a JSON object or a different continuation each return
 * the output untouched.
 */
#include "loopcheck/engine/continuation.h"

#include <nlohmann/json.hpp>

#include "harness/provider/provider.h"
#include "loopcheck/engine/loopcheck.h"

namespace jiv::loopcheck::session_binding {

std::pair<int, std::string> render_continuation_for_harness(const std::vector<std::string>& words,
                                                            std::pair<int, std::string> output) {
  auto parsed = args::parse_args(words);
  if (!parsed || parsed->harness != std::optional<std::string>("pi")) return output;
  // The ordered type keeps the keys in their original order when the object is written out again.
  auto j = nlohmann::ordered_json::parse(output.second, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return output;
  auto it = j.find("continuation");
  if (it == j.end() || !it->is_string() || it->get<std::string>() != "/target --resume") return output;
  *it = provider::render_verb_seed("/target resume", "pi");
  // Invalid UTF-8 is replaced, since the default handler would throw.
  return {output.first, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

}  // namespace jiv::loopcheck::session_binding
