#pragma once
// The attention API: outside attention sinks list the operator's open attention
// items (the projection `jiv-agents needs --items --json` prints) and answer
// them. Reading is open; answering needs a configured sink's bearer token. An
// answer is journaled as an `attention_answer` row of the question journal, and
// a first answer closes the question with `jiv inbox outstanding clear`. Every
// refusal is a problem document. All input and output goes through `ApiIo`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::attention_api {

using Json = json_text::Json;

/// `questions.jsonl` in the state root: the parent of JIV_AGENTS_HOME when it is
/// set (".jiv" without a parent), else `.jiv` under HOME (under "." without HOME).
std::filesystem::path journal_path();

/// The projection: its `as_of` value and its items.
struct Projection {
  Json as_of;
  std::vector<Json> items;
};

/// The seam of every read, write and child of the API.
struct ApiIo {
  std::function<Result<Projection, std::string>()> items;
  std::function<Result<std::string, std::string>()> journal_text;
  std::function<Result<void, std::string>(const Json& row)> append_row;
  std::function<Result<void, std::string>(const std::string& id, const std::string& answer)> clear;
};

/// A finished bounded run: whether it exited 0, and its standard output.
struct Finished {
  bool success = false;
  std::string out;
};
/// Runs `program` with `args` (stdin and stderr null) for at most `timeout`
/// seconds, killed and reaped at the deadline; "{first arg}: timed out" then.
Result<Finished, std::string> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                          std::uint64_t timeout);

/// The real seam: the `needs` child, the journal, and the clear child.
ApiIo real_io();

/// One sink that may answer.
struct SinkAuth {
  std::string name;
  std::string token;
};
/// The sinks of the working directory's `.jiv/config.toml`, then the home's; a
/// sink whose token variable is unset or empty is left out, the first name wins.
std::vector<SinkAuth> load_sink_auth();

/// A decoded answer body.
struct AnswerRequest {
  std::optional<std::uint32_t> option;
  std::optional<std::string> words;
  std::optional<bool> done;
  std::string idempotency_key;
  std::optional<std::string> evidence;
};

/// (status, body) of every work function.
using Answer = std::pair<std::uint16_t, Json>;

/// The problem document of a refusal.
Answer problem(std::uint16_t status, std::string_view title, std::string_view detail);

Answer handle_list(const ApiIo& io, const std::map<std::string, std::string>& query);
Answer handle_get(const ApiIo& io, const std::string& id);
Answer handle_answer(const ApiIo& io, const std::vector<SinkAuth>& sinks, const std::string& id,
                     const std::optional<std::string>& bearer, const std::optional<std::string>& identity,
                     std::string_view body);

/// The journal row of an answer.
Json answer_row(const std::string& id, const std::string& sink, const AnswerRequest& request,
                const std::optional<std::string>& identity, bool superseded);
/// The receipt of a journal row.
Json receipt(const Json& row, const std::string& sink, bool superseded);

/// What the journal holds of earlier answers to one item.
struct PriorAnswer {
  enum class Kind { replay, already_answered, unanswered };
  Kind kind = Kind::unanswered;
  Json row;  ///< the earlier row of a replay
};
PriorAnswer prior_answer(std::string_view journal, const std::string& id, const std::string& key);
/// Whether the journal holds the item's `operator_question` row.
bool journal_asked(std::string_view journal, const std::string& id);
/// The text the clear step receives for the answer.
std::string answer_text_of(const Json& item, const AnswerRequest& request);
std::optional<std::string> row_str(const Json& row);
std::optional<bool> row_bool(const Json& row);

/// An HTTP answer of the listener.
struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string allow;  ///< the Allow header of a 405
};
/// What the router reads of a request.
struct HttpRequest {
  std::string_view method;  ///< "GET", "HEAD", "POST" ...
  std::string_view target;
  std::optional<std::string> authorization, login;
  std::string_view body;
};
/// The router of the three routes, over `io` and the sinks loaded per answer.
HttpAnswer route(const ApiIo& io, const HttpRequest& request,
                 const std::function<std::vector<SinkAuth>()>& sinks = load_sink_auth);

}  // namespace jiv::attention_api
