/*
 * Gathers the inputs of the rundown page, renders it to HTML and publishes it at the `--out` path.
 * Flags are checked before anything is read; then the org JSON and the graph are read in that
 * order, and a failure in either ends the run with exit code 1. The registry's splits and the
 * workers are handed to `render` as results that may hold an error, so a broken registry or roster
 * still yields a page. Standard output gets its one line after the write has succeeded.
 */
#include "board/rundown/lead_rundown.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "board/org/read_board.h"
#include "board/rundown/render.h"
#include "config/agents_config/agents_config.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "os/safe_read/safe_read.h"
#include "rundown/page/write_atomic.h"

namespace jiv::rundown {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultReloadSecs = 60;
constexpr const char* kUsage = "jiv-agents lead-rundown: --org-json PATH|- --graph PATH --generated TS --out PATH";

// Hands `code` back so that a caller can report and leave in one statement, `return fail(...)`.
int fail(const std::string& message, int code) {
  std_streams::err() << "jiv-agents lead-rundown: " << message << "\n";
  return code;
}

/// The whole text of standard input or of `source`, refused when it is not UTF-8.
/// Any file kind is read (a caller may hand a pipe), up to the size of a state
/// document, so an endless source is refused rather than read forever.
Result<std::string, std::string> read_text(const std::string& source) {
  const bool stdin_source = source == "-";
  const std::string shown = stdin_source ? std::string("stdin") : paths::display_lossy(source);
  // O_CLOEXEC keeps the descriptor out of any program this process starts. A directory opens
  // without error here and is refused at the read below.
  const int fd = stdin_source ? STDIN_FILENO : ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("cannot read " + shown + ": " + std::strerror(errno));
  std::string text;
  auto read = safe_read::append_all(fd, source, safe_read::kStateDocCap, text);
  // Closed before the result is examined, so the failing path releases the descriptor too;
  // standard input was not opened here and stays open.
  if (!stdin_source) ::close(fd);
  if (!read) return Err("cannot read " + shown + ": " + read.error().reason);
  // Checked ahead of parsing, so bad bytes are reported as a read failure and not as a JSON error.
  if (!text::valid_utf8(text)) return Err("cannot read " + shown + ": stream did not contain valid UTF-8");
  return text;
}

/// Every node row with the twelve fields the page reads, archived ones included.
backlog::RowQuery page_query() {
  backlog::RowQuery q;
  q.include_archived = true;
  q.with_blockers = true;
  q.fields = std::vector<std::string>{"id",     "slug",    "title",        "type",     "status",    "priority",
                                      "parent", "project", "completed_at", "sessions", "pr_number", "pr_url"};
  return q;
}

// Turns a registry that cannot be decoded into an error value instead of ending the run; the
// caller passes it on to `render`.
SplitsRead team_splits() {
  const auto home = paths::AgentsHome::from_env();
  auto decoded = state::read_decoded(home.registry_json());
  if (!decoded) return Err(decoded.error().message());
  return team_split::read_team_splits(decoded->registry.agents);
}

}  // namespace

// Falls back without an error: -5, 2.5 and the string "30" each give 60, while 0 is kept and turns
// the page's reload script off.
std::int64_t page_reload_secs(const fs::path& start) {
  const auto value = agents_config::config_lookup(start, {"backlog", "page_reload_s"});
  if (!value || !value->is_integer()) return kDefaultReloadSecs;
  const auto secs = value->as_integer();
  return secs && *secs >= 0 ? *secs : kDefaultReloadSecs;
}

// Takes the words as flag and value pairs; a repeated flag overwrites the earlier value, so `--out
// a --out b` writes to b.
int run_lead_ledger(std::span<const std::string> words) {
  std::optional<std::string> org_json;
  std::optional<std::string> graph;
  std::optional<std::string> out;
  std::string generated;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& word = words[i];
    const bool known = word == "--org-json" || word == "--team-json" || word == "--graph" || word == "--generated" ||
                       word == "--out";
    // A last flag with no value after it takes this path too, so a trailing `--generated` is
    // reported as unknown.
    if (!known || i + 1 >= words.size()) {
      std_streams::err() << "jiv-agents lead-rundown: unknown flag " << word << "\n" << kUsage << "\n";
      return 2;
    }
    const std::string& value = words[i + 1];
    if (word == "--org-json" || word == "--team-json") org_json = value;
    else if (word == "--graph") graph = value;
    else if (word == "--generated") generated = value;
    else out = value;
  }
  // `--generated` may be left out; the page then carries an empty time.
  if (!org_json || !graph || !out) return fail("--org-json, --graph and --out are required", 2);

  auto text = read_text(*org_json);
  if (!text) return fail(text.error(), 1);
  std::string parse_error;
  auto org = json_text::parse(*text, &parse_error);
  if (!org) return fail("org JSON is not JSON: " + parse_error, 1);

  auto rows = graph_store::read_rows_where(*graph, page_query());
  if (!rows) return fail("graph unreadable: " + rows.error().message(), 1);

  std::error_code ec;
  // The error_code overload does not throw when the working directory is gone; the reload lookup
  // then starts at "." and `opts.cwd` stays unset.
  const fs::path cwd = fs::current_path(ec);
  const std::int64_t reload = page_reload_secs(ec ? fs::path(".") : cwd);
  const SplitsRead splits = team_splits();
  org_board::BoardOpts opts;
  if (!ec) opts.cwd = cwd;
  opts.budget_ms = 30000;
  opts.max_pr_reads = 50;
  const Json board = org_board::read_board(opts);
  const WorkersRead workers = ledger_workers::read();

  const std::string page = render(*org, *rows, generated, reload, splits, board, workers);
  // The message names the step that failed, and returning here keeps the "rundown:" line from
  // being printed for a page that was not published.
  if (auto wrote = write_atomic(*out, page); !wrote) return fail(wrote.error(), 1);
  std_streams::out() << "rundown: " << paths::display_lossy(*out) << "\n";
  return 0;
}

}  // namespace jiv::rundown
