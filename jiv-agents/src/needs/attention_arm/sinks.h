#pragma once
// The HTTP sinks of the attention pass: each open question and pin posted
// once to every configured ntfy or webhook endpoint, a close posted once it
// leaves the open set, and every delivery remembered in `deliveries.json` so
// nothing is posted twice. Transient failures are retried on the next pass;
// permanent client errors are given up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "needs/attention/attention.h"

namespace jiv::attention_http {

/// One accepted sink. The token is a secret: never logged, journaled or written.
struct Sink {
  enum class Kind { ntfy, webhook };
  std::string name;
  std::string url;
  std::string token;
  std::optional<std::string> topic;
  std::optional<std::string> answer_base_url;
  Kind kind = Kind::webhook;
  bool full = false;
};

/// A sink entry that was not accepted, with why.
struct RefusedSink {
  std::string name;
  std::string reason;
  bool operator==(const RefusedSink&) const = default;
};

/// What is known of one sink's delivery of one item.
struct DeliveryRow {
  std::string item_id;
  std::string sink;
  std::string event;
  std::string status;  ///< "delivered", "dropped" or "closed"
  std::optional<std::string> external_id;
  bool operator==(const DeliveryRow&) const = default;
};

/// The result of one post.
struct PostReply {
  std::string body;
  bool ok = false;
  std::uint16_t status = 0;
};

/// What one sink stage did.
struct SinkTick {
  std::vector<std::string> notes;
  std::optional<std::string> outcome;  ///< "timeout" when the deadline stopped the stage
  std::uint64_t delivered = 0;
  std::uint64_t closed = 0;
  std::uint64_t dropped = 0;
};

/// Sends one POST and waits for it to end.
class HttpPost {
 public:
  virtual ~HttpPost() = default;
  virtual PostReply post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) = 0;
};

/// The poster that runs `curl`, its configuration (token included) fed through
/// a pipe, the body and reply in a private directory of its own per post.
class CurlPost : public HttpPost {
 public:
  /// `max_time_secs` bounds each exchange (curl's own limit).
  explicit CurlPost(std::uint64_t max_time_secs = 30) : max_time_secs_(max_time_secs) {}
  PostReply post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::string& body) override;

 private:
  std::uint64_t max_time_secs_;
};

/// The accepted and the refused `[[attention.sinks]]` entries seen from `cwd`, in order.
std::pair<std::vector<Sink>, std::vector<RefusedSink>> load_sinks(const std::filesystem::path& cwd);

/// One delivery pass over the items; never fails.
SinkTick tick_sinks(const std::vector<attention::AttentionItem>& items, const std::vector<Sink>& sinks,
                    const std::filesystem::path& dir, std::chrono::steady_clock::time_point deadline,
                    HttpPost& poster);

/// The 64 hex digits of SHA-256 over "{sink}:{item}:{event}".
std::string delivery_id(const std::string& sink, const std::string& item_id, const std::string& event);
/// The bearer token and the JSON content type.
std::vector<std::pair<std::string, std::string>> sink_headers(const Sink& sink);
/// The compact JSON body of one post.
std::string delivery_body(const Sink& sink, const std::string& id, const std::string& event,
                          const std::optional<std::string>& external_id, const json_text::Json& item);

/// The rows of `deliveries.json`'s text; none when a row lacks a required member.
std::optional<std::map<std::string, DeliveryRow>> parse_deliveries(std::string_view text);
/// The compact text of the rows, ids in ascending byte order.
std::string deliveries_text(const std::map<std::string, DeliveryRow>& rows);

}  // namespace jiv::attention_http
