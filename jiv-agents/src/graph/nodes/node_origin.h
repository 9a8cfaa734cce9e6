#pragma once
// Where the request for a backlog node came from (the operator, an agent's own
// discovery, an automated follow-up, or unknown), decided from the node's birth
// record; an operator origin stands only on a pending operator turn of the
// calling session. Also the `node-origin` verb over a batch of birth records.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::node_origin {

using graph_store::Json;

/// A node's birth record; every field optional.
struct BirthRecord {
  std::optional<std::string> request_origin;
  std::optional<std::string> source_kind;
  std::optional<std::string> birth_channel;
  std::optional<std::string> origin_evidence;
};

/// A birth record that could not be decoded.
struct DecodeError {
  std::string text;
  std::string message() const { return text; }
};

/// Decodes one birth record from a JSON value (an object, or an array in field order).
Result<BirthRecord, DecodeError> birth_record_from_json(const Json& value);
/// Decodes a JSON text holding an array of birth records; a repeated key fails.
Result<std::vector<BirthRecord>, DecodeError> birth_records_from_text(std::string_view text);

/// The four origin words.
inline constexpr std::string_view kOrigins[] = {"operator_request", "agent_discovery", "automated_followup", "unknown"};

/// The pending operator turns of the calling session, or why they could not be read.
using OperatorCheck = std::variant<std::uint64_t, std::string>;

/// The origin decided for one record.
struct Resolution {
  std::string origin;
  std::optional<std::string> evidence;
  std::optional<std::string> refused;
  /// {"origin", "evidence", "refused" (only when refused)}.
  Json to_json() const;
};

/// True when the record claims operator standing, through either field.
bool claims_operator(const BirthRecord& record);
/// Resolves one record; `check` is consulted only for a record that claims operator standing.
Resolution resolve(const BirthRecord& record, const OperatorCheck& check);

/// Asks the calling session's operator-turn queue.
using OperatorQueue = std::function<OperatorCheck()>;
/// The queue reader of this build.
OperatorCheck session_queue_depth();

/// Runs `node-origin` on the words after the verb; returns the exit code.
int run_node_origin(std::span<const std::string> words);
/// As `run_node_origin`, reading stdin through `read_stdin` and the queue through `queue`.
int run_node_origin_with(std::span<const std::string> words,
                         const std::function<Result<std::string, std::string>()>& read_stdin,
                         const OperatorQueue& queue, std::string& out, std::string& err);

}  // namespace jiv::node_origin
