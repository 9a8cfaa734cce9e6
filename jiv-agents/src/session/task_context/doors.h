#pragma once
// The six task-context doors. Each reads one JSON request on standard input and
// prints one compact JSON answer whose first key is `ok`; a refusal is `ok`
// false with a one-line `reason` and still exits 0. Only an argument, an
// unreadable standard input or text that is not one JSON value ends a door with
// exit 2 and a line on standard error.

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::task_context {

using Json = nlohmann::ordered_json;
using Words = std::span<const std::string>;

/// Why a door read no request.
struct RequestError {
  enum class Kind { read, json };
  Kind kind = Kind::read;
  std::string text;  ///< the reader's own words

  /// "could not read stdin: {}" or "bad request JSON: {}".
  std::string message() const;
};

/// All of standard input (at most the request cap, UTF-8) parsed as one JSON value.
Result<Json, RequestError> read_stdin_json();

/// Prints the refusal answer {"ok":false,"reason":...} with its line feed.
void print_refusal(const std::string& reason);

/// The refusal answer as a value.
Json refusal(const std::string& reason);

/// The block that puts a bound binding in front of an agent; nothing when `value`
/// does not load as a bound binding (digest and validation both checked).
std::optional<std::string> payload_block(const Json& value);

/// The answers of the doors to one request (a refusal is an answer too).
Json show_request(const Json& request);
Json stage_request(const Json& request);
Json payload_request(const Json& request);
Json prepare_request(const Json& request);
Json revalidate_request(const Json& request);
Json gate_request(const Json& request);

/// The door entries: the words after the verb; the exit status.
int run_payload(Words args);
int run_prepare(Words args);
int run_revalidate(Words args);
int run_gate(Words args);
int run_show(Words args);
int run_stage(Words args);

}  // namespace jiv::task_context
