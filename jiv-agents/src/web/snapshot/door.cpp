/*
 * Serves one render request: JSON on stdin, pages written to the paths it names, a JSON receipt on
 * stdout. run validates the input through read_request, render_request gathers the backlog and
 * agent rows once, and render_gathered renders every target from those same inputs. An error that
 * stops the whole request travels up as a Result string and sets the exit code. An error in one
 * target goes into the receipt, and the remaining targets are still tried.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>

#include "base/text/text.h"
#include "board/backlog_model/search.h"
#include "board/backlog_view/scope.h"
#include "mux/agents/row_table.h"
#include "mux/rows/registry_rows.h"
#include "os/atomic_file/atomic_file.h"
#include "board/search_query/search_query.h"
#include "web/backlog/backlog.h"
#include "web/snapshot/snapshot.h"

namespace jiv::backlog_snapshot {

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// "line L column C" of the first place the quoted key stands in the text.
std::string where(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const auto at = text.find(quoted);
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < (at == std::string_view::npos ? text.size() : at); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string type_error(std::string_view what, const Json& v, std::string_view expected) {
  return "invalid type: " + std::string(what) + " " + v.type_name() + ", expected " + std::string(expected);
}

// Absent and null both give nullopt without an error. Any other type but a string also gives
// nullopt and fills error, so callers must test error, not the result.
std::optional<std::string> optional_string(const Json& object, const char* key, std::string* error) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *error = std::string(key) + ": " + type_error("", *it, "a string");
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

Result<Request, std::string> read_request(std::string_view text) {
  // Repeated keys are refused: a request that names a target twice would otherwise
  // lose one silently. Depth 1 is the request, depth 3 a target, depth 2 `public`.
  std::optional<std::string> repeated;
  // One set of keys for each object now open, pushed at its start and popped at its end. Two
  // targets that each have a `path` therefore pass, while one target with two does not. Deeper
  // objects push a set as well, though their keys are not checked, so that pushes and pops stay
  // paired.
  std::vector<std::set<std::string>> seen;
  const OJson::parser_callback_t watch = [&](int depth, OJson::parse_event_t event, OJson& parsed) {
    if (event == OJson::parse_event_t::object_start) seen.emplace_back();
    else if (event == OJson::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    else if (event == OJson::parse_event_t::key && !seen.empty() && parsed.is_string() && depth <= 3)
      if (!seen.back().insert(parsed.get<std::string>()).second && !repeated) repeated = parsed.get<std::string>();
    // False would remove the value from the result; this callback only watches.
    return true;
  };
  Json v;
  try {
    v = OJson::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
  // Tested ahead of the shape because the parsed object no longer shows that a key was repeated.
  if (repeated) return Err("duplicate field `" + *repeated + "`" + where(text, *repeated));
  if (!v.is_object()) return Err(type_error("", v, "struct Request") + " at line 1 column 1");
  // Only the names at the top level are checked here; extra fields inside a target or `public` are
  // ignored.
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it.key() != "targets" && it.key() != "vault" && it.key() != "public")
      return Err("unknown field `" + it.key() + "`, expected one of `targets`, `vault`, `public`" + where(text, it.key()));
  Request r;
  const auto targets = v.find("targets");
  if (targets == v.end()) return Err("missing field `targets`" + where(text, ""));
  if (!targets->is_array()) return Err("targets: " + type_error("", *targets, "a sequence") + where(text, "targets"));
  std::string error;
  for (const auto& t : *targets) {
    if (!t.is_object()) return Err("targets: " + type_error("", t, "struct Target") + where(text, "targets"));
    const auto path = t.find("path");
    if (path == t.end()) return Err("missing field `path`" + where(text, "targets"));
    if (!path->is_string()) return Err("path: " + type_error("", *path, "a string") + where(text, "path"));
    Target target{path->get<std::string>(), optional_string(t, "scope", &error)};
    if (!error.empty()) return Err(error + where(text, "scope"));
    r.targets.push_back(std::move(target));
  }
  r.vault = optional_string(v, "vault", &error);
  if (!error.empty()) return Err(error + where(text, "vault"));
  // A null `public` counts as absent and leads to an ordinary render.
  if (const auto pub = v.find("public"); pub != v.end() && !pub->is_null()) {
    if (!pub->is_object()) return Err("public: " + type_error("", *pub, "struct PublicRequest") + where(text, "public"));
    const auto project = pub->find("project");
    if (project == pub->end()) return Err("missing field `project`" + where(text, "public"));
    if (!project->is_string()) return Err("project: " + type_error("", *project, "a string") + where(text, "project"));
    r.public_project = project->get<std::string>();
  }
  return r;
}

// Both arrays are created up front, so each key is present even when nothing was written or
// nothing failed.
std::string receipt_text(const Receipt& receipt) {
  Json out = Json::object();
  out["written"] = Json::array();
  for (const auto& [path, cards] : receipt.written) out["written"].push_back(Json{{"path", path}, {"cards", cards}});
  out["failed"] = Json::array();
  for (const auto& [path, error] : receipt.failed) out["failed"].push_back(Json{{"path", path}, {"error", error}});
  return json_text::compact_dumps(out, false);
}

Result<void, std::string> write_target(const std::string& path, std::string_view text) {
  const fs::path p(path);
  // A bare file name has an empty parent path, so the current directory takes its place.
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("mkdir: " + ec.message());
  // The temporary is created fresh (never opened through a link a third party
  // planted), synced, renamed over the target, and removed on any failure.
  auto written = atomic_file::write_file_atomic(p, text, 0644);
  if (!written) {
    // The failed stage is told by how the error text begins, so this depends on the wording in
    // atomic_file. Whatever does not start with "rename" is reported as a write error.
    const bool rename = written.error().text.starts_with("rename");
    return Err((rename ? "rename " : "write ") + path + ": " + written.error().code.message());
  }
  return {};
}

// For a public request the inputs are replaced by their projection before any target is rendered,
// so rows left out there cannot reach a page. Search sources are read only for an ordinary render.
// Err comes back only when the projection fails.
Result<Receipt, std::string> render_gathered(const Request& request, backlog_model::Inputs inputs,
                                             const RenderContext& context, std::string_view page) {
  if (request.public_project) {
    std::string warning;
    auto projected = public_projection(inputs, *request.public_project, &warning);
    // Printed before the result is checked, so the operator learns why rows were omitted even when
    // none remain.
    if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
    if (!projected) return Err(projected.error());
    inputs = std::move(*projected);
  } else {
    backlog_model::read_search_sources(inputs, true);
  }
  RenderContext ctx = context;
  ctx.vault = request.vault;
  ctx.is_public = request.public_project.has_value();
  Receipt receipt;
  for (const auto& target : request.targets) {
    std::optional<std::string> scope;
    // A missing scope, an empty one and "all" each mean the whole board.
    if (target.scope && !target.scope->empty() && *target.scope != "all") scope = target.scope;
    auto rendered = render_one(inputs, scope, ctx, page);
    // Nothing has been written yet, so a failed render leaves an existing file at this path as it
    // was.
    if (!rendered) {
      receipt.failed.emplace_back(target.path, rendered.error());
      continue;
    }
    auto written = write_target(target.path, rendered->page);
    if (!written) receipt.failed.emplace_back(target.path, written.error());
    else receipt.written.emplace_back(target.path, rendered->cards);
  }
  return receipt;
}

Result<Receipt, std::string> render_request(const Request& request) {
  RenderContext context;
  // Read once, so the agent rows and the pages are worked out for the same moment.
  context.now = search_query::now_secs();
  std::vector<proto::AgentRow> agents;
  // An unreadable registry is no failure: the board goes without leads.
  if (auto text = agents_view::registry_text())
    if (auto counted = agents_view::derive_rows_counted(*text, static_cast<std::uint64_t>(context.now))) {
      mux_agents::row_table::Inputs in;
      in.rows = &counted->rows;
      agents = mux_agents::row_table::agent_rows(in);
    }
  // Must come before gather, which is given agents by move. It is false both for an unreadable
  // registry and for one that yields no rows.
  context.have_agent_rows = !agents.empty();
  backlog_model::Inputs inputs;
  try {
    inputs = backlog_model::gather(backlog_view::graph_path(), std::move(agents));
  } catch (const std::exception& e) {
    return Err(std::string("cannot start the async runtime: ") + e.what());
  }
  return render_gathered(request, std::move(inputs), context, web::backlog_page());
}

// nullopt means the command is not this one, whereas an empty list means it came without further
// words. Words that are not valid UTF-8 are dropped.
std::optional<std::vector<std::string>> classify(const std::vector<std::string>& words) {
  if (words.empty() || words.front() != "board-render") return std::nullopt;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (text::valid_utf8(words[i])) rest.push_back(words[i]);
  return rest;
}

// Returns 0 when no target failed, which includes an empty list of targets, 1 when the render or
// any target failed, and 2 when the input could not be read or parsed. With failed targets the
// receipt is still printed, so a caller that sees 1 can find them in it.
int run(const std::vector<std::string>&) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Checked before parsing, so bad bytes get their own message and not a JSON error.
  if (std::cin.bad() || !text::valid_utf8(input)) {
    std::fprintf(stderr, "board-render: the request on stdin was unreadable\n");
    return 2;
  }
  auto request = read_request(input);
  if (!request) {
    std::fprintf(stderr, "board-render: bad request JSON: %s\n", request.error().c_str());
    return 2;
  }
  auto receipt = render_request(*request);
  if (!receipt) {
    std::fprintf(stderr, "board-render: %s\n", receipt.error().c_str());
    return 1;
  }
  std::printf("%s\n", receipt_text(*receipt).c_str());
  std::fflush(stdout);
  return receipt->failed.empty() ? 0 : 1;
}

}  // namespace jiv::backlog_snapshot
