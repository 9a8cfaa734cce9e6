#pragma once
// What the six doors share beyond their public entries: how a request's members
// are looked up and how one door run goes.

#include <optional>
#include <string>
#include <string_view>

#include "session/task_context/doors.h"

namespace jiv::task_context::internal {

/// The member `key` of an object request; null for a missing one or a request
/// that is no object (which simply has no members).
const Json* member(const Json& request, std::string_view key);

/// The member `key` when it is a text; any other kind counts as absent.
std::optional<std::string> text_member(const Json& request, std::string_view key);

/// `JIV_TASK_CONTEXT_FILE` when it is set and UTF-8.
std::optional<std::string> task_context_file_from_env();

/// Prints one compact answer and its line feed on standard output.
void print_answer(const Json& answer);

/// The shared door steps: help, the argument refusal, the request read, the
/// answer printed; the exit status.
int run_door(Words args, std::string_view usage, Json (*answer)(const Json&));

}  // namespace jiv::task_context::internal
