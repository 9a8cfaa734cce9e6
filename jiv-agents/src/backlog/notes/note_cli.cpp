#include "backlog/notes/note_cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "backlog/notes/internal/notice_program.h"
#include "base/text/text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_store.h"
#include "graph/store/node_state.h"
#include "graph/store/table_bridge.h"
#include "graph/writes/comment_thread.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/self/self_identity.h"

extern char** environ;

namespace jiv::backlog::note_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::string_view kPrefix = "jiv-agents backlog-note: ";
constexpr const char* kKinds[] = {"progress", "finding", "ruling", "collision"};

std::mutex& program_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& program_override() {
  static std::optional<fs::path> p;
  return p;
}

void say(std::string_view text) {
  std::string line = std::string(kPrefix) + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void say_bare(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct NoteArgs {
  std::string node;
  std::optional<std::string> body, body_file, machine, graph, self_session, reads, import_record, resolve, block_cmd,
      block_excerpt_file, kind;
  std::optional<std::uint64_t> if_revision;
  bool stdin_body = false, read = false, clear = false, replace = false, quiet = false, json = false, wave = false,
       refresh_marker = false, blocking = false;
};

// An unsigned 64-bit decimal with at most one leading "+".
std::optional<std::uint64_t> revision_of(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(v, {.plus = false});
}

// The first error ends the parse; its text is what follows the prefix.
std::optional<std::string> parse_args(const std::vector<std::string>& args, NoteArgs& a) {
  struct ValueOpt {
    const char* flag;
    const char* missing;
    std::optional<std::string> NoteArgs::*field;
  };
  static const ValueOpt kValues[] = {
      {"--graph", "--graph needs a path", &NoteArgs::graph},
      {"--body-file", "--body-file needs a path", &NoteArgs::body_file},
      {"--kind", "--kind needs a kind", &NoteArgs::kind},
      {"--self-session", "--self-session needs an id", &NoteArgs::self_session},
      {"--reads", "--reads needs JSON", &NoteArgs::reads},
      {"--machine", "--machine needs a kind", &NoteArgs::machine},
      {"--resolve", "--resolve needs a finding id", &NoteArgs::resolve},
      {"--block-cmd", "--block-cmd needs text", &NoteArgs::block_cmd},
      {"--block-excerpt-file", "--block-excerpt-file needs a path or -", &NoteArgs::block_excerpt_file},
      {"--import-record", "--import-record needs a path or -", &NoteArgs::import_record},
  };
  struct FlagOpt {
    const char* flag;
    bool NoteArgs::*field;
  };
  static const FlagOpt kFlags[] = {
      {"--stdin", &NoteArgs::stdin_body}, {"--clear", &NoteArgs::clear},
      {"--replace", &NoteArgs::replace},  {"--blocking", &NoteArgs::blocking},
      {"--wave", &NoteArgs::wave},        {"--json", &NoteArgs::json},
      {"-J", &NoteArgs::json},            {"--read", &NoteArgs::read},
      {"--quiet", &NoteArgs::quiet},      {"--refresh-marker", &NoteArgs::refresh_marker},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    auto value = [&](const char* missing) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      (void)missing;
      return args[++i];
    };
    bool matched = false;
    for (const auto& v : kValues) {
      if (w != v.flag) continue;
      auto got = value(v.missing);
      if (!got) return std::string(v.missing);
      a.*(v.field) = std::move(*got);
      matched = true;
      break;
    }
    if (matched) continue;
    if (w == "--node") {
      if (i + 1 >= args.size()) return std::string("--node needs an id");
      a.node = args[++i];
      continue;
    }
    if (w == "--if-revision") {
      if (i + 1 >= args.size()) return std::string("--if-revision needs a number");
      const std::string& v = args[++i];
      auto n = revision_of(v);
      if (!n) return "bad revision: " + v;
      a.if_revision = *n;
      continue;
    }
    for (const auto& f : kFlags) {
      if (w != f.flag) continue;
      a.*(f.field) = true;
      matched = true;
      break;
    }
    if (matched) continue;
    if (!w.empty() && w.front() == '-') return "unknown flag " + w;
    if (a.node.empty())
      a.node = w;
    else if (!a.body)
      a.body = w;
  }
  return std::nullopt;
}

int not_built(std::string_view route) {
  say(fmt::format("the {} route is not built into this jiv-agents yet", route));
  return 1;
}

// The thread note: a note of one of the four kinds appended to the node's thread.
int write_human(const NoteArgs& a, const fs::path& graph, const std::string& node_id, const Json& row);

int clear_route(const NoteArgs& a, const fs::path& graph, const std::string& node_id, const Json& row) {
  if (auto state = node_state::read_state(row)) {
    bool same = state->source_session_id == a.self_session;
    if (!same && a.if_revision != std::optional<std::uint64_t>(state->revision)) {
      say_bare(fmt::format(
          "Error: note --clear refused: current state on {} is revision {}, written by session {}. Nothing was "
          "cleared. Pass --if-revision {} to clear it deliberately.",
          node_id, state->revision, state->source_session_id.value_or("an unknown session"), state->revision));
      return 3;
    }
  }
  auto current = node_state::current_revision(graph, node_id);
  std::uint64_t revision = current ? *current : 0;
  auto cleared = node_state::clear_state(graph, node_id, a.if_revision ? *a.if_revision : revision);
  if (!cleared) {
    say(cleared.error().message());
    return cleared.error().kind == node_state::StateError::Kind::Conflict ? 3 : 1;
  }
  if (a.json) {
    Json out = Json::object();
    out["status"] = "ok";
    out["routed"] = "clear";
    out["node_id"] = node_id;
    out["revision"] = revision;
    std::string line = json_text::compact_dumps(out, false) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else {
    std::string line = fmt::format("cleared {}: current state cleared\n", node_id);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

int write_human(const NoteArgs& a, const fs::path& graph, const std::string& node_id, const Json& row) {
  if (!a.body) {
    say("a note needs a body (positional, --body-file, or --stdin)");
    return 2;
  }
  if (a.clear) return clear_route(a, graph, node_id, row);
  if (a.replace) {
    say(fmt::format(
        "--replace is retired: a note appends to the thread and cannot clobber anything. Read the feed: jiv backlog "
        "note comment {} --list",
        node_id));
    return 3;
  }
  if (a.if_revision) {
    say("--if-revision guards --clear only: a note appends to the thread and cannot conflict");
    return 2;
  }
  std::string text = node_state::normalize_prose(*a.body);
  if (text.empty()) {
    say_bare("Error: note text is empty");
    return 1;
  }
  std::string kind = a.kind.value_or("progress");
  bool known = false;
  for (const char* k : kKinds) known = known || kind == k;
  if (!known) {
    say("--kind must be one of progress, finding, ruling, collision (default progress)");
    return 2;
  }
  CommentIdentity who = comment_identity(a.self_session);
  api::CommentCreateInput in;
  in.body = text;
  in.kind = kind;
  in.author = "agent";
  in.session_id = who.session_id;
  in.harness = who.harness;
  in.agent_name = who.agent_name;
  in.model = who.model;
  in.working_node = who.working_node;
  // Reads that are not JSON are dropped: the note itself still lands.
  if (a.reads)
    if (auto parsed = json_text::parse(*a.reads)) in.reads = std::move(*parsed);
  auto written = api::comment_create(graph, node_id, in, api::verified_caller_here());
  if (!written) {
    say(written.error().message());
    return 1;
  }
  if (!written->changed) {
    say(fmt::format("the append refused and nothing was written to {}", node_id));
    return 1;
  }
  Json out = Json::object();
  out["status"] = "ok";
  out["routed"] = "thread";
  out["node_id"] = node_id;
  out["id"] = node_id;
  out["kind"] = kind;
  out["text"] = text;
  out["line"] = fmt::format("noted {0}: {1} appended to the thread; read the feed: jiv backlog note comment {0} --list",
                            node_id, kind);
  emit_human(a.json, out);
  return 0;
}

// All of standard input, or the failure's text.
Result<std::string, std::string> read_stdin() {
  std::string out;
  if (auto r = safe_read::append_all(STDIN_FILENO, safe_read::kStdinName, safe_read::kRequestCap, out); !r)
    return Err(r.error().reason);
  return out;
}

}  // namespace

namespace internal {

void set_notice_program(std::optional<fs::path> program) {
  std::lock_guard<std::mutex> g(program_mutex());
  program_override() = std::move(program);
}

}  // namespace internal

CommentIdentity comment_identity(const std::optional<std::string>& self_session) {
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  return comment_identity_from(self_session, self.session_id, self.harness);
}

CommentIdentity comment_identity_from(const std::optional<std::string>& self_session,
                                      const std::optional<std::string>& resolved_session,
                                      const std::optional<std::string>& resolved_harness) {
  CommentIdentity out;
  if (self_session && !self_session->empty())
    out.session_id = *self_session;
  else if (resolved_session && !resolved_session->empty())
    out.session_id = resolved_session;
  // A --self-session names the session, never its harness.
  if (resolved_harness && !resolved_harness->empty()) out.harness = resolved_harness;
  if (out.session_id) {
    // The claims map's own order decides when one session holds several.
    for (const auto& [node, claim] : nodes::node_claims_by_id()) {
      if (claim.locked_by_harness_session != out.session_id) continue;
      out.working_node = node;
      // The live-claims map names a claim by its session; the holder text the
      // agent name comes from is the claim record's own.
      const std::string key = "node:" + node;
      auto [state, record] = claims::status(key, claims_root::claims_root_for(key));
      constexpr std::string_view kHandover = "spawn-handover:";
      if (record && record->holder.starts_with(kHandover)) out.agent_name = record->holder.substr(kHandover.size());
      break;
    }
  }
  if (auto name = env::var("JIV_AGENT_NAME")) {
    std::string t(text::trim(*name, text::Blanks::Unicode));
    if (!t.empty()) out.agent_name = t;
  }
  return out;
}

std::optional<std::string> notice_holder(std::string_view node_id, std::string_view pointer) {
  const std::string key = fmt::format("node:{}", node_id);
  auto [state, record] = claims::status(key, claims_root::claims_root_for(key));
  if ((state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) || !record) return std::nullopt;
  const std::string& holder = record->holder;
  std::size_t colon = holder.rfind(':');
  std::string session = colon == std::string::npos ? holder : holder.substr(colon + 1);
  std::string harness = record->harness && !record->harness->empty() ? *record->harness : "claude";
  fs::path program;
  {
    std::lock_guard<std::mutex> g(program_mutex());
    if (program_override()) program = *program_override();
  }
  if (program.empty()) {
    std::error_code ec;
    program = census::own_executable(ec);
    if (ec || program.empty()) return std::nullopt;
  }
  // A socket pair in place of a pipe: a child gone before the pointer is
  // written gives a write error, never a SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the notice outlives the verb and takes none of its signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> words = {program.string(), "mail-inject", "--session", session, "--harness", harness,
                                    "--sender", "note"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return std::nullopt;
  }
  for (std::size_t done = 0; done < pointer.size();) {
    ssize_t n = ::send(sv[0], pointer.data() + done, pointer.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child's business now; a failed write is not the verb's
    done += static_cast<std::size_t>(n);
  }
  ::close(sv[0]);
  return "pointer sent to " + holder;
}

void emit_human(bool json, const Json& result) {
  std::string line;
  if (json) {
    line = json_text::compact_dumps(result, false);
  } else if (auto it = result.find("line"); it != result.end() && it->is_string()) {
    line = it->get<std::string>();
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int run_note(const std::vector<std::string>& args) {
  NoteArgs a;
  if (auto error = parse_args(args, a)) {
    say(*error);
    return 2;
  }
  const fs::path graph = a.graph ? fs::path(*a.graph) : graph_get::default_graph_path();
  if (a.resolve) {
    if (a.blocking) {
      say("--blocking and --resolve are separate routes");
      return 2;
    }
    return not_built("--resolve");
  }
  if (a.import_record) return not_built("--import-record");
  std::optional<std::string> body = a.body;
  if (a.stdin_body) {
    auto in = read_stdin();
    if (!in) {
      say("stdin read failed: " + in.error());
      return 1;
    }
    body = std::move(*in);
  } else if (a.body_file) {
    auto file = safe_read::read_regular(*a.body_file, safe_read::kRequestCap);
    if (!file) {
      say("body file read failed: " + file.error().reason);
      return 1;
    }
    body = std::move(*file);
  }
  a.body = std::move(body);
  auto row = graph_store::read_one(graph, a.node);
  if (!row) {
    say("graph read failed: " + row.error().message());
    return 5;
  }
  if (!*row) {
    say_bare(fmt::format("Error: no node resolves to '{}'", a.node));
    return 1;
  }
  const Json& node = **row;
  std::string node_id;
  if (auto it = node.find("id"); it != node.end() && it->is_string()) node_id = it->get<std::string>();
  if (a.blocking) {
    if (!a.body) {
      say("a blocking finding needs a body (positional, --body-file, or --stdin)");
      return 2;
    }
    return not_built("--blocking");
  }
  if (a.machine) return not_built("--machine");
  if (a.wave) return not_built("--wave");
  return write_human(a, graph, node_id, node);
}

}  // namespace jiv::backlog::note_cli
