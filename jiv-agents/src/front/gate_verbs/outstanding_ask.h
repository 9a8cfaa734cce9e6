#pragma once
// `jiv inbox outstanding ask [QUESTION] [--question-file P] [--ask NOTE]
// [--node N] [--subject S] [--option O]... [--blocks B]...`: one question for the
// operator filed through the question intake, with the live laws of the
// decision store it is weighed against and the asking session.

#include <filesystem>
#include <span>
#include <string>

#include "base/result/result.h"
#include "needs/questions/intake.h"

namespace jiv::front::gate_verbs::outstanding_ask {

/// The intake request of a command line (a question file read whole), without
/// the laws, the session and the places, or the usage error's text.
Result<question_intake::IntakeRequest, std::string> parse(std::span<const std::string> tail);

/// The verb: `tail` holds the words after "ask"; the intake's exit code, 2 for usage.
int run(std::span<const std::string> tail);

}  // namespace jiv::front::gate_verbs::outstanding_ask
