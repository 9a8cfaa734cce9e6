#pragma once
// The telemetry store's write side: the redaction of content-bearing attributes
// and the ingest of one OTLP JSON logs export into otel.db (one transaction per
// request, every record an otel_events row, every costed api_request a row of
// api_requests). The store's table and column names are a file format other
// readers depend on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::otel_ingest {

using json_text::Json;

/// What a masked value holds.
inline constexpr std::string_view kRedacted = "<REDACTED>";

/// The normalised attribute names whose values are content and never stored.
extern const std::vector<std::string_view> kRedactedNames;
/// The members of "tool_parameters" that keep their values, compared exactly.
extern const std::vector<std::string_view> kToolParameterKeep;

/// `name` with only its ASCII letters and digits, lower-cased.
std::string content_key(std::string_view name);
/// Replaces `v` by the marker, keeping a "stringValue" wrapper when it has one.
void mask(Json& v);
/// Redacts the value `v` of the attribute named `name`.
void sanitize_attribute(std::string_view name, Json& v);
/// Redacts every attribute found at any depth of `v`.
void sanitize(Json& v);

/// The compact text the store keeps: no whitespace, members in order, UTF-8 as is.
std::string compact(const Json& v);

/// An api_requests row, fields in column order.
struct Row {
  std::string dedupe_key;
  std::string session_id;
  std::optional<std::string> ts;
  std::optional<std::string> model;
  std::optional<std::int64_t> cost_usd_micros;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
  std::optional<std::string> skill_name;
  std::optional<std::string> plugin_name;
  std::optional<std::string> agent_name;
};

/// Why an export was not stored.
struct IngestError {
  enum class Kind { BadRequest, Storage };
  Kind kind = Kind::BadRequest;
  std::string text;  ///< the shape fault, or SQLite's error
  std::string message() const { return text; }
};

/// Key to value of an attribute list; entries without a string "key" and a
/// "value" are skipped, and a repeated key keeps its last value.
std::vector<std::pair<std::string, const Json*>> attrs(const Json& list);
/// The value under `key` in `a`, or null when absent.
const Json* find_attr(const std::vector<std::pair<std::string, const Json*>>& a, std::string_view key);
/// The text of an attribute value: its string "stringValue", else itself when a string.
std::optional<std::string> string_value(const Json* v);
/// The signed 64-bit integer of an attribute value (its "intValue" when it has
/// one): integral JSON numbers, or decimal text with an optional sign.
std::optional<std::int64_t> value_i64(const Json& v);

/// The api_requests row of `record`, or nothing when it carries no session id.
std::optional<Row> request_row(const Json& record);
/// Writes the api_requests row of `record` (none without a session id).
Result<void, store_conn::SqlError> store_record(store_conn::Conn& txn_conn, const Json& record);

/// Checks `body` and stores every record of it in the store at `path`, in one
/// transaction; nothing is written on any failure.
Result<void, IngestError> ingest(const std::filesystem::path& path, std::string_view body);

}  // namespace jiv::otel_ingest
