#pragma once
// `registry-commit`: a door for programs outside the agent library to read the
// registry with its table revision and write a changed document back, refused
// when another write landed in between. One JSON request on stdin, one line out.

#include <span>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::registry_commit {

using Json = json_text::Json;

/// A merge refusal: the reason word the answer carries and its text.
struct Refusal {
  std::string reason;  ///< e.g. "invalid_registry", "writer_too_old"
  std::string text;

  std::string message() const { return text; }
};

/// Runs the verb with the words after it; returns the exit code.
int run(std::span<const std::string> rest);

/// Merges the request's rows into a copy of the stored document: request values
/// win, stored rows matched by session id (else name) supply the keys the request
/// row lacks. Pure.
Result<Json, Refusal> merge(Json stored, const Json& request, uint64_t writer_schema_version, const Json& rows);

/// The writer mark of a merged document: "{40-hex revision}/registry-commit".
std::string writer_mark();

}  // namespace jiv::registry_commit
