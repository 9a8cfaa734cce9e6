#pragma once
// Whether live laws already answer a question: the laws ruling on the
// question's own subject (or its node, when it names no subject) are exact
// hits. Laws on nearby subjects are not weighed, so no nearby hit and no
// nearby-law refusal is ever given.

#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::law_match {

/// One live law as question intake is given it.
struct LawRow {
  std::string decision_id, subject, decision, ts;
  std::optional<std::string> lane;
};

/// The law of a JSON object (`decision_id`, `subject`, `decision`, `ts` strings,
/// optional `lane`); none when one of the four strings is missing.
std::optional<LawRow> law_row_from_json(const json_text::Json& row);

struct AskRequest {
  std::string question;
  std::optional<std::string> subject, node;
  std::vector<LawRow> laws;
};

/// A subject live laws rule on, with those laws' ids in the order given.
struct Hit {
  std::string subject;
  std::vector<std::string> law_ids;
};

struct AskAnswer {
  std::vector<Hit> exact;
  std::vector<Hit> nearby;
  std::optional<std::string> refusal;
};

/// The hits of the request's laws; no law is no hit. Never fails.
AskAnswer ask_answer(const AskRequest& request);

}  // namespace jiv::law_match
