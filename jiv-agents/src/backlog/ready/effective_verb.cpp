#include "backlog/ready/effective_verb.h"

namespace jiv::backlog_ready {

// The ready selection's rules (plan state, difficulty, the floor's ladder) come
// with that selection; until then a caller files this as the row's cause and
// never takes a guessed verb for a derived one.
Result<EffectiveVerb, std::string> effective_verb_with_floor(const json_text::Json& row, const std::string& floor) {
  (void)row;
  (void)floor;
  return Err(std::string(kVerbNotBuilt));
}

}  // namespace jiv::backlog_ready
