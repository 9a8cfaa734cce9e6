#pragma once
// The board snapshot door: `jiv board-render` turns the backlog board into HTML
// files that open without a server. One request names the targets; the read
// model is gathered once; each target's board, node views and search fields go
// into one JSON payload embedded in the board page, and the file is replaced
// atomically. A public request publishes one project's open rows whose titles
// leak no home path or session id, through allowlists of keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "board/backlog_model/inputs.h"

namespace jiv::backlog_snapshot {

using json_text::Json;

/// The leak patterns in their order: (name, pattern).
const std::vector<std::pair<std::string, std::string>>& leak_patterns();

/// The open rows of `project` that may be published, in their order.
std::vector<Json> select_public_rows(const std::vector<Json>& rows, std::string_view project);

/// The entries of `object` whose key is on `allow`, in the object's order.
Json allowlist_copy(const Json& object, const std::vector<std::string_view>& allow);

/// The payload reduced to its public keys, with node links cut to the published cards.
Json to_public_payload(Json payload);

/// The inputs of a public render: the kept rows alone, no live data. The error
/// fails the whole request; `warning` receives the omitted-rows line, if any.
Result<backlog_model::Inputs, std::string> public_projection(const backlog_model::Inputs& inputs,
                                                             std::string_view project, std::string* warning);

/// Every byte but ASCII letters, digits, "-._~" and the characters of `keep` as %XX.
std::string percent_encode(std::string_view text, std::string_view keep);

/// The notes-vault link of a plan path, when one applies.
std::optional<std::string> vault_link(const Json& plan_path, std::string_view vault);

/// One rendered target: the page text and the number of board cards.
struct Rendered {
  std::string page;
  std::uint64_t cards = 0;
};

/// What one target is rendered with.
struct RenderContext {
  std::optional<std::string> vault;
  bool have_agent_rows = false;
  std::int64_t now = 0;
  bool is_public = false;
};

/// Renders one target into `page` (the board page's bytes); the error fails only that target.
Result<Rendered, std::string> render_one(const backlog_model::Inputs& inputs, const std::optional<std::string>& scope,
                                         const RenderContext& context, std::string_view page);

struct Target {
  std::string path;
  std::optional<std::string> scope;
};
struct Request {
  std::vector<Target> targets;
  std::optional<std::string> vault;
  std::optional<std::string> public_project;
};

/// The request of stdin's text, or the reader's message.
Result<Request, std::string> read_request(std::string_view text);

struct Receipt {
  std::vector<std::pair<std::string, std::uint64_t>> written;
  std::vector<std::pair<std::string, std::string>> failed;
};

/// The receipt as one compact JSON line (without its line feed).
std::string receipt_text(const Receipt& receipt);

/// Writes `text` to `path` through a fresh temporary beside it, creating the directories.
Result<void, std::string> write_target(const std::string& path, std::string_view text);

/// The targets of a request rendered from inputs already gathered; the error fails the request.
Result<Receipt, std::string> render_gathered(const Request& request, backlog_model::Inputs inputs,
                                             const RenderContext& context, std::string_view page);

/// The whole request: the registry's rows, one gathering, then every target.
Result<Receipt, std::string> render_request(const Request& request);

/// The arguments after "board-render" when the words start with it (words not UTF-8 dropped).
std::optional<std::vector<std::string>> classify(const std::vector<std::string>& words);

/// The door: the request on stdin, the receipt on stdout; 0, 1 or 2.
int run(const std::vector<std::string>& rest);

}  // namespace jiv::backlog_snapshot
