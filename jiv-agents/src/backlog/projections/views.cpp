/*
 * Produces the local views of the backlog: graph.md is rendered and written in this process, while
 * HTML pages come from a child process, `jiv board-render`, that gets a JSON request on stdin and
 * answers with a receipt on stdout. render_local_targets builds that request from the global
 * settings, warns about what went wrong and returns how many targets failed. Both verbs rest on
 * it: run_render_views adds the count to its other failures, and run_view opens the page only if
 * the count is zero.
 */
#include "backlog/projections/views.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/settings.h"
#include "backlog/projections/graph_md.h"
#include "backlog/projections/internal/lines.h"
#include "backlog/projections/projections.h"
#include "backlog/projections/targets.h"
#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "os/env/env.h"

extern char** environ;

namespace jiv::backlog::projections {

namespace fs = std::filesystem;
using internal::trimmed;
using internal::warn;

namespace {

constexpr std::uint64_t kRenderLimitSecs = 600;

// Gives a pointer into `settings`, or null when the section or key is missing, so the settings
// object must outlive the result.
const Json* obsidian_member(const Json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto o = settings.find("obsidian");
  if (o == settings.end() || !o->is_object()) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &*it;
}

// Tells a `jiv` that lacks the command from one whose render failed; both quote styles are matched
// because the wording belongs to the other program.
bool names_missing_verb(const std::string& err) {
  return err.find("No such command 'board-render'") != std::string::npos ||
         err.find("No such command \"board-render\"") != std::string::npos;
}

const char* const kRenderViewsUsage =
    "Usage: jiv backlog render-views [--graph PATH]\n"
    "\n"
    "  Replay the canonical post-publish views: graph.md and the configured board targets.\n";

const char* const kViewUsage =
    "Usage: jiv backlog view\n"
    "\n"
    "  Render the backlog as HTML and open it with the system's default handler.\n"
    "  Set JIV_NO_OPEN=1 to skip the launch step and just print the path.\n";

#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

}  // namespace

bool vault_enabled(const Json& settings) {
  return backlog_ready::truthy(obsidian_member(settings, "enabled")) &&
         backlog_ready::truthy(obsidian_member(settings, "vault"));
}

Result<bounded_cmd::Output, std::string> board_render(const Json& request) {
  return board_render(request, kRenderLimitSecs);
}

// An error here means that the run gave no output to judge. A child that ran and exited non-zero
// still comes back as a value, so callers must look at success() as well.
Result<bounded_cmd::Output, std::string> board_render(const Json& request, std::uint64_t limit_secs) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"board-render"});
  auto out =
      bounded_cmd::output_with_timeout_stdin(std::move(cmd), limit_secs, json_text::compact_dumps(request, false));
  if (!out) return Err(out.error().message());
  return std::move(*out);
}

// Zero also covers two cases in which nothing was rendered: no target was left to request, and the
// installed `jiv` does not know the command. The second leaves a warning but does not fail the
// verb.
std::size_t render_local_targets() {
  const Json global = advance_settings::load_global_merged().first;
  std::vector<RenderTarget> targets = configured_targets();
  warn_shadowed_local_rows(targets);
  const fs::path page = graph_html_path();
  const fs::path page_resolved = resolve(page);
  bool covered = false;
  // Resolved paths are compared, so a configured row that reaches the default page through a link
  // or "~/" still counts, and its scope is used. Otherwise the page is put first with scope "all".
  for (const auto& t : targets)
    if (resolve(settings::expand_home(t.path)) == page_resolved) covered = true;
  if (!covered) targets.insert(targets.begin(), RenderTarget{text::utf8_lossy(page.string()), "all", "local"});

  Json request = Json::object();
  request["targets"] = Json::array();
  for (const auto& t : targets) {
    // The comparison is exact, so " Local" is turned away too. Such a row only warns: it is left
    // out of `requested` and does not count as failed.
    if (t.projection != "local") {
      warn("render target " + t.path + ": projection '" + t.projection +
           "' is retired; the web backlog page replaces the rendered boards (jiv mux serve --web / jiv backlog view)");
      continue;
    }
    Json entry = Json::object();
    entry["path"] = text::utf8_lossy(settings::expand_home(t.path).string());
    entry["scope"] = t.scope;
    request["targets"].push_back(std::move(entry));
  }
  const std::size_t requested = request["targets"].size();
  if (requested == 0) return 0;
  // Dereferencing the member relies on vault_enabled having been asked first, as obsidian_member
  // returns null for a missing key.
  request["vault"] = vault_enabled(global) ? Json(py_str(*obsidian_member(global, "vault"))) : Json(nullptr);

  auto ran = board_render(request);
  if (!ran) {
    warn("local board render failed: " + ran.error());
    return requested;
  }
  const std::string err(text::trim(text::utf8_lossy(ran->err), text::Blanks::Unicode));
  if (!ran->success()) {
    if (names_missing_verb(err)) {
      warn(std::string("local board render skipped: the installed jiv predates board-render; run ") + kUpdateHint);
      return 0;
    }
    const int code = ran->exit_code() ? *ran->exit_code() : -1;
    warn("board render exited " + std::to_string(code) + ": " + std::string(text::first_code_points(err, 300)));
  }
  const std::string out(text::trim(text::utf8_lossy(ran->out), text::Blanks::Unicode));
  const auto receipt = out.empty() ? std::optional<Json>(Json::object()) : json_text::parse(out);
  // Without a readable receipt there is no telling which pages were written, so every requested
  // target counts as failed.
  if (!receipt) {
    warn("board render receipt was unreadable: " +
         std::string(text::first_code_points(text::utf8_lossy(ran->out), 200)));
    return requested;
  }
  // The receipt {"failed": [{"path": "/v/a.html", "error": "denied"}]} gives the warning "render
  // target /v/a.html failed: denied" and returns 1. An entry that lacks a key still counts, with
  // an empty text in its place.
  if (receipt->is_object())
    if (auto failed = receipt->find("failed"); failed != receipt->end() && failed->is_array()) {
      for (const Json& f : *failed) {
        auto part = [&](const char* key) {
          if (f.is_object())
            if (auto it = f.find(key); it != f.end()) return py_str(*it);
          return std::string();
        };
        warn("render target " + part("path") + " failed: " + part("error"));
      }
      return failed->size();
    }
  return 0;
}

// Failures are collected instead of ending the run, so a graph.md that cannot be written does not
// stop the boards. An unreadable graph does skip both, since the rendering sits in the other
// branch.
int run_render_views(const std::vector<std::string>& args) {
  if (internal::help_asked(args)) {
    std::fputs(kRenderViewsUsage, stdout);
    return 0;
  }
  fs::path graph = settings::graph_path();
  if (args.size() == 2 && args[0] == "--graph")
    graph = args[1];
  else if (!args.empty())
    return unexpected_argument("render-views", args[0]);
  // Resolving both sides lets `--graph` name the default graph by another spelling. Any other
  // graph gets its graph.md next to it and leaves the configured boards alone.
  const bool is_default = resolve(graph) == resolve(settings::graph_path());

  std::vector<std::string> failures;
  if (auto rows = live_rows(graph); !rows) {
    failures.push_back("graph read failed: " + rows.error());
  } else {
    // Changes the rows in place, so it has to come before render_graph_md reads them.
    graph_store::apply_readiness_overlay(*rows);
    const fs::path md = is_default ? graph_md_path() : graph.parent_path() / "graph.md";
    const bool framed = vault_enabled(advance_settings::load_merged(std::nullopt));
    if (auto wrote = write_file(md, render_graph_md(*rows, framed)); !wrote)
      failures.push_back("graph.md render failed: " + wrote.error());
    if (is_default)
      if (const std::size_t failed = render_local_targets(); failed > 0)
        failures.push_back("local board render: " + std::to_string(failed) + " target(s) failed");
  }
  if (failures.empty()) return 0;
  for (const auto& f : failures) warn(f);
  std::fprintf(stderr, "render-views: %zu view(s) failed\n", failures.size());
  return 1;
}

int run_view(const std::vector<std::string>& args) {
  if (internal::help_asked(args)) {
    std::fputs(kViewUsage, stdout);
    return 0;
  }
  if (!args.empty()) return unexpected_argument("view", args[0]);
  if (const std::size_t failed = render_local_targets(); failed > 0) {
    std::fprintf(stderr, "Error: local board render failed (%zu target(s)); see the warnings above\n", failed);
    return 1;
  }
  const std::string page = graph_html_path().string();
  std::printf("%s\n", page.c_str());
  // Flushed before the launch so that the path is out before anything the opener prints, and while
  // this process waits for it.
  std::fflush(stdout);
  if (env::var("JIV_NO_OPEN") == "1") return 0;
  // argv takes writable char pointers, hence the copy of the constant; `opener` and `page` must
  // both live until the spawn call returns.
  std::string opener = kOpener;
  char* argv[] = {opener.data(), const_cast<char*>(page.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, so strerror gets `rc`. A
  // failed launch still ends with 0, because the page exists and its path has been printed.
  if (const int rc = posix_spawnp(&pid, kOpener, nullptr, nullptr, argv, environ); rc != 0) {
    std::fprintf(stderr, "Could not launch opener: %s\n", std::strerror(rc));
    return 0;
  }
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so that the child is reaped. Its exit
  // status does not affect the result.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace jiv::backlog::projections
