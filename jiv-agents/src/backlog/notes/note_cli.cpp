/*
 * Carries out the note and comment verbs on backlog nodes and tells the session holding a node's
 * claim about new blocking findings and comments. run_note parses its words, takes the routes that
 * need no node lookup first, then settles the body, resolves the node and hands both to the
 * finding, machine or thread route. run_comment lists or posts on the thread and shares the
 * identity and notice helpers with the note routes. Results go to standard output and refusals to
 * standard error, with the returned int as exit code. The replaceable notice program is the one
 * piece of changeable state kept between calls, and a mutex guards it.
 */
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
#include <fmt/ranges.h>

#include "backlog/notes/internal/notice_program.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "graph/api/graph_get.h"
#include "graph/api/typed_api.h"
#include "graph/db/graph_meta.h"
#include "graph/db/note_history.h"
#include "graph/model/model.h"
#include "graph/store/graph_db.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/reads/bounded_run.h"
#include "graph/store/graph_store.h"
#include "graph/store/node_state.h"
#include "graph/store/table_bridge.h"
#include "graph/writes/comment_thread.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/self/self_identity.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the notice
// runs with the caller's environment.
extern char** environ;

namespace jiv::backlog::note_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::string_view kPrefix = "jiv-agents backlog-note: ";
// The refusal text in write_human spells these words out again, so a new kind has to be added in
// both places.
constexpr const char* kKinds[] = {"progress", "finding", "ruling", "collision"};

// Guards program_override. Both are function-local statics, built on first use, so neither depends
// on the order in which globals are initialised.
std::mutex& program_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& program_override() {
  static std::optional<fs::path> p;
  return p;
}

// The line is built whole and written with one fwrite, not used as a format string, so a percent
// sign in a node id or error text prints as it is.
void say(std::string_view text) {
  std::string line = std::string(kPrefix) + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void say_bare(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// What parse_args collected. An optional without a value means the option was not given, which
// later checks tell apart from an empty value; `node` is a plain string, where empty means not
// given.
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
  // The sign is stripped here and the parser is told to accept none, so "+7" gives 7, while "+"
  // alone is left empty and refused.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(v, {.plus = false});
}

// The first error ends the parse; its text is what follows the prefix.
std::optional<std::string> parse_args(const std::vector<std::string>& args, NoteArgs& a) {
  // Matches each word against the value options, then the two special options, then the flags, and
  // takes what remains as positionals. The pointer-to-member tables let one loop fill many fields,
  // so another text option needs only a field and a row. `--node` and `--if-revision` are handled
  // apart because their fields are not optional strings. When an option is repeated, the last
  // value stands.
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
    // Takes the next word whatever it looks like, so "-" can be given as the source for
    // `--import-record`. Advancing `i` here keeps the loop from reading the value again as a word
    // of its own.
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
    // Only a word in option position gets here, so a dash at the front means a misspelt flag. A
    // body that starts with a dash has to come through `--stdin` or `--body-file`.
    if (!w.empty() && w.front() == '-') return "unknown flag " + w;
    // The first positional is the node and the second the body. With `--node ab-1 "text"` the node
    // is already filled, so the first positional becomes the body.
    if (a.node.empty())
      a.node = w;
    else if (!a.body)
      a.body = w;
  }
  return std::nullopt;
}

// Record files and excerpts are small: a regular file of at most 1 MiB.
constexpr std::size_t kRecordFileCap = safe_read::kMiB;

// Declared ahead because read_source needs it and the definition stands further down.
Result<std::string, std::string> read_stdin();

// "-" for all of standard input, else one regular file read whole.
Result<std::string, std::string> read_source(const std::string& where, std::string_view what) {
  // Standard input is read under read_stdin's own limit; kRecordFileCap applies to the file branch
  // only. `what` merely names the source in the error text.
  if (where == "-") {
    auto in = read_stdin();
    if (!in) return Err(fmt::format("{} stdin read failed: {}", what, in.error()));
    return std::move(*in);
  }
  auto file = safe_read::read_regular(where, kRecordFileCap);
  if (!file) return Err(fmt::format("{} file read failed: {}", what, file.error().reason));
  return std::move(*file);
}

// Sends one event to both the project's and the global event file. An unreadable working directory
// falls back to ".", and a missing global path falls back to the project's, so the caller always
// has two paths to pass on.
void emit_finding_event(std::string_view type, const nlohmann::ordered_json& data) {
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) here = ".";
  const fs::path project = paths::events_path(here);
  const fs::path global = loopcheck::default_global_events_path().value_or(project);
  loopcheck::fire_history::emit_to_both(project, global, type, data);
}

// Records a blocking finding, then emits the event, then notifies the claim holder. The order
// matters: event and pointer carry the finding id, which exists only after finding_create
// succeeds. A notice that cannot be sent does not change the exit code, since the finding is
// already stored.
int run_finding_create(const NoteArgs& a, const fs::path& graph, const std::string& node_id, const std::string& body) {
  api::FindingInput in;
  in.body = body;
  in.block_cmd = a.block_cmd;
  in.source_session_id = a.self_session;
  // Read before anything is created, so an unreadable excerpt leaves no finding behind.
  if (a.block_excerpt_file) {
    auto excerpt = read_source(*a.block_excerpt_file, "excerpt");
    if (!excerpt) {
      say(excerpt.error());
      return 1;
    }
    in.block_excerpt = std::move(*excerpt);
  }
  auto made = api::finding_create(graph, node_id, in);
  if (!made) {
    say(made.error().message());
    return 1;
  }
  nlohmann::ordered_json data;
  data["finding_id"] = made->finding_id;
  data["node_id"] = made->node_id;
  emit_finding_event("review_finding", data);
  std::string pointer = fmt::format(
      "finding {0} on {1}: blocking. Read: jiv backlog notes findings {1}. Clear: jiv backlog note --resolve {0}",
      made->finding_id, made->node_id);
  auto notice = notice_holder(made->node_id, pointer);
  Json out = Json::object();
  out["status"] = "ok";
  out["routed"] = "finding";
  out["finding_id"] = made->finding_id;
  out["node_id"] = made->node_id;
  out["version"] = made->api_version;
  // Null tells a JSON reader that no notice was started; otherwise this is the text from
  // notice_holder.
  out["delivery"] = notice ? Json(*notice) : Json(nullptr);
  out["pointer"] = pointer;
  out["line"] = notice ? fmt::format("recorded {} on {}; {}", made->finding_id, made->node_id, *notice)
                       : fmt::format("recorded {} on {}; no live reader, it gates the next worker", made->finding_id,
                                     made->node_id);
  emit_human(a.json, out);
  return 0;
}

// Works from the finding id alone, which is why run_note calls it before looking up a node. The
// event is emitted only after the resolve succeeded, and it carries the outcome the store
// returned.
int run_resolve(const std::string& finding_id, const fs::path& graph, const std::optional<std::string>& self_session,
                bool json) {
  auto done = api::finding_resolve(graph, finding_id, self_session);
  if (!done) {
    say(done.error().message());
    return 1;
  }
  nlohmann::ordered_json data;
  data["finding_id"] = done->finding_id;
  data["status"] = done->outcome;
  emit_finding_event("review_finding_resolved", data);
  Json out = Json::object();
  out["status"] = "ok";
  out["routed"] = "resolve";
  out["finding_id"] = done->finding_id;
  out["resolve_status"] = done->outcome;
  out["resolved_at"] = done->resolved_at;
  out["version"] = done->api_version;
  out["line"] = fmt::format("resolved {}: {} (at {})", done->finding_id, done->outcome, done->resolved_at);
  emit_human(json, out);
  return 0;
}

// Unicode scalar values of valid UTF-8: every byte that does not continue one.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. For "é", stored as C3 A9, C3 masks to C0 and counts
  // while A9 masks to 80 and does not, which gives 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

constexpr std::size_t kHistoryCap = 5000;

// Marks the node's current state as needing a refresh, under the graph lock;
// a busy lock, a version conflict or a failed publish is tried again.
Result<void, std::string> write_refresh_marker(const fs::path& graph, const std::string& node_id) {
  // Looks for the row by its exact string id and stops at the first match. It answers no_change
  // when the node is gone or already marked, so repeating the call does no further write.
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& row : rows) {
      auto it = row.find("id");
      if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>() != node_id) continue;
      if (!row.is_object()) return graph_store::StepAnswer::no_change;
      if (auto f = row.find("state_needs_refresh"); f != row.end() && *f == true) return graph_store::StepAnswer::no_change;
      row["state_needs_refresh"] = true;
      return graph_store::StepAnswer::write;
    }
    return graph_store::StepAnswer::no_change;
  };
  auto r = graph_store::mutate_rows(graph, std::chrono::seconds(5), std::nullopt, nullptr, step);
  if (!r) return Err(r.error().message());
  return {};
}

// Keeps a machine or wave record in the node's history and leaves the comment thread alone. Under
// `--wave` without `--machine` the stored kind is null.
int run_machine(const NoteArgs& a, const fs::path& graph, const std::string& node_id) {
  if (!a.body) {
    say("machine/wave records need a body");
    return 2;
  }
  std::string prose = node_state::normalize_prose(*a.body);
  // Measured after normalising and in characters, not bytes, so 5000 two-byte letters still fit
  // while 5001 of anything are refused.
  if (scalar_count(prose) > kHistoryCap) {
    say(fmt::format("history-only prose is capped at {} characters", kHistoryCap));
    return 1;
  }
  // The record is tied to the revision of the node's current state; 0 stands in when no revision
  // is returned.
  auto prior = node_state::current_revision(graph, node_id);
  std::uint64_t revision = prior ? *prior : 0;
  nlohmann::ordered_json original;
  original["body"] = prose;
  original["kind"] = a.machine ? nlohmann::ordered_json(*a.machine) : nlohmann::ordered_json(nullptr);
  auto kept = note_history::append(graph, node_id, "machine_record", revision, std::nullopt, original,
                                   a.self_session, std::nullopt);
  if (!kept) {
    say("history write failed: " + kept.error().message());
    return 1;
  }
  // Marking comes after the history append, so a node is not marked for a record that failed to
  // land.
  if (a.wave) {
    if (auto marked = write_refresh_marker(graph, node_id); !marked) {
      say("refresh marker write failed: " + marked.error());
      return 1;
    }
  }
  std::string line;
  if (a.json) {
    Json out = Json::object();
    out["status"] = "ok";
    out["routed"] = "history";
    out["node_id"] = node_id;
    out["revision"] = revision;
    line = json_text::compact_dumps(out, false) + "\n";
  } else {
    line = fmt::format("recorded {}: history\n", node_id);
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Puts a captured node record back into an existing store. The checks run from cheap to final:
// readable source, valid JSON, a store on disk, a record that validates as a node, and last that
// neither its id nor its slug is taken. Whichever check fails, nothing has been written.
Result<Json, std::string> import_record(const std::string& where, const fs::path& graph) {
  auto text = read_source(where, "record");
  if (!text) return Err(text.error());
  std::string parse_error;
  auto record = json_text::parse(*text, &parse_error);
  if (!record) return Err("record is not valid JSON: " + parse_error);
  // The store file sits beside the anchor path under the extension "db": an anchor of graph.json
  // would give graph.db.
  fs::path db = backlog::anchor_path(graph);
  db.replace_extension("db");
  std::error_code ec;
  if (auto st = fs::status(db, ec); ec || !fs::exists(st))
    return Err(fmt::format(
        "no store at {}; nothing was written. An import repairs an existing store, it never creates one",
        db.string()));
  auto node = model::Node::from_json(*record);
  if (!node)
    return Err(fmt::format(
        "record does not validate: {}. Nothing was written. A captured record is the `jiv backlog get` output",
        node.error().message()));
  const std::string id = node->id;
  const std::string slug = node->slug;
  // Set inside the callback so that the refusal reaches the user in its own words; other store
  // failures keep the message of the store error.
  std::optional<std::string> refusal;
  auto wrote = backlog::mutate_single_row(graph, "node_import", [&](Rows& rows) -> Result<bool, DbError> {
    // The id and slug checks run inside the mutation, on the same rows the record is then added
    // to, not on an earlier read that could have gone out of date. The error return stops the
    // mutation before push_back is reached.
    for (const auto& row : rows) {
      auto rid = row.find("id");
      if (rid != row.end() && rid->is_string() && rid->get_ref<const std::string&>() == id) {
        refusal = fmt::format(
            "refusing: node {0} is already live in the store; nothing was written. Read it: jiv backlog get {0}. An "
            "import restores a lost record, it never overwrites",
            id);
        return Err(DbError::failure(*refusal));
      }
    }
    for (const auto& row : rows) {
      auto rs = row.find("slug");
      if (rs != row.end() && rs->is_string() && rs->get_ref<const std::string&>() == slug) {
        refusal = fmt::format(
            "refusing: slug {} is already held by another node; nothing was written. Slugs are unique in the store",
            slug);
        return Err(DbError::failure(*refusal));
      }
    }
    // The parsed JSON is added as it was read. The Node built above serves for validation and for
    // the id and slug.
    rows.push_back(*record);
    return true;
  });
  if (!wrote) return Err(refusal ? *refusal : wrote.error().message());
  if (!*wrote) return Err(std::string("import refused"));
  auto version = backlog::api_version(graph);
  if (!version) return Err(version.error().message());
  Json out = Json::object();
  out["status"] = "ok";
  out["routed"] = "import";
  out["id"] = id;
  out["slug"] = slug;
  out["version"] = *version;
  out["line"] = fmt::format("imported {} (slug {})", id, slug);
  return out;
}

// The thread note: a note of one of the four kinds appended to the node's thread.
int write_human(const NoteArgs& a, const fs::path& graph, const std::string& node_id, const Json& row);

// Clears the node's current state, guarded by who wrote it and at which revision. Without
// `--if-revision` it goes through only when the stored session equals `--self-session`; another
// session has to name the exact revision. With the state at revision 4 written by someone else,
// only `--if-revision 4` passes, and anything else returns 3.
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
  // The revision goes along even after the check above, because the state may change between that
  // read and this write. Such a conflict also returns 3, so a caller can tell it from an ordinary
  // failure, which returns 1.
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
    // This is the revision read before the clear, not a new one.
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
  // Refused before any text is handled, so a script still using the old option gets exit code 3
  // and a pointer to the feed instead of an unexpected append.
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
  // The empty check follows normalising, so it judges the text that would be stored, not the raw
  // input.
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
  // `--self-session` is only a first choice here; without it the session comes from the identity
  // of the running process.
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
  // The call can succeed without changing anything. That counts as a failure here, so exit code 0
  // means the note was added.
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

// Resolves the identity of the calling process from its environment and agents home, then leaves
// the precedence rules to comment_identity_from, which takes plain values for session and harness.
CommentIdentity comment_identity(const std::optional<std::string>& self_session) {
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  return comment_identity_from(self_session, self.session_id, self.harness);
}

// Fills in whatever can be learnt about the author and leaves the rest unset. An explicit session
// beats the resolved one, and empty strings count as absent. The working node needs a session,
// since it is found by the claim that session holds; the agent name can also come from the
// environment.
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
      // A holder of "spawn-handover:ada" gives the agent name "ada". A holder in any other form
      // gives none.
      if (record && record->holder.starts_with(kHandover)) out.agent_name = record->holder.substr(kHandover.size());
      break;
    }
  }
  // Read last so that a non-blank value replaces a name taken from the claim. A value of blanks
  // only is ignored.
  if (auto name = env::var("JIV_AGENT_NAME")) {
    std::string t(text::trim(*name, text::Blanks::Unicode));
    if (!t.empty()) out.agent_name = t;
  }
  return out;
}

// Starts a separate program that is to pass `pointer` to the session holding the node's claim, and
// returns a line saying so. It returns nothing when there is no live or suspect claim or the
// program cannot be started, and callers report that as no live reader. The returned text confirms
// the start, not the delivery: the child's exit status is not looked at.
std::optional<std::string> notice_holder(std::string_view node_id, std::string_view pointer) {
  const std::string key = fmt::format("node:{}", node_id);
  auto [state, record] = claims::status(key, claims_root::claims_root_for(key));
  if ((state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) || !record) return std::nullopt;
  const std::string& holder = record->holder;
  // The session is what follows the last colon, so "a:b:c" gives "c"; a holder without a colon is
  // taken whole.
  std::size_t colon = holder.rfind(':');
  std::string session = colon == std::string::npos ? holder : holder.substr(colon + 1);
  std::string harness = record->harness && !record->harness->empty() ? *record->harness : "claude";
  fs::path program;
  {
    // The path is copied out under the lock, so the lock is not held while the child is started
    // and written to.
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
  // Both socket ends are close-on-exec. The copy made by dup2 is not, so the child keeps the
  // socket as standard input only and sees end of input once the parent closes its end.
  posix_spawn_file_actions_adddup2(&fa, sv[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the notice outlives the verb and takes none of its signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> words = {program.string(), "mail-inject", "--session", session, "--harness", harness,
                                    "--sender", "note"};
  // argv points into the strings of `words`, so `words` must not change or go out of scope before
  // the spawn. posix_spawn wants a null pointer at the end.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number directly, so `rc` is tested and not errno.
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return std::nullopt;
  }
  // send may take only part of the text, so the loop goes on from `done`, and an interrupted call
  // is simply repeated.
  for (std::size_t done = 0; done < pointer.size();) {
    ssize_t n = ::send(sv[0], pointer.data() + done, pointer.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child's business now; a failed write is not the verb's
    done += static_cast<std::size_t>(n);
  }
  ::close(sv[0]);
  return "pointer sent to " + holder;
}

// Shortens a timestamp to its age in the largest whole unit, rounding down: 59 seconds give "59s",
// 3599 give "59m", 7300 give "2h" and 90000 give "1d". Text that does not parse is returned
// unchanged, so the reader still sees something.
std::string comment_age(std::string_view ts) {
  auto at = time_text::parse_rfc3339(ts);
  if (!at) return std::string(ts);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time_text::now() - *at).count();
  // A stamp ahead of the local clock shows as "0s" instead of a negative age.
  if (secs < 0) secs = 0;
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m", secs / 60);
  if (secs < 86400) return fmt::format("{}h", secs / 3600);
  return fmt::format("{}d", secs / 86400);
}

// Keeps a pointer to one line of a longer comment. The carriage return of a CRLF ending goes too,
// but only when a line feed was found; text without one is returned as it is.
std::string first_line(std::string_view text) {
  std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return std::string(text);
  std::string_view head = text.substr(0, lf);
  if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
  return std::string(head);
}

namespace {

constexpr std::string_view kCommentPrefix = "jiv-agents backlog-note comment: ";

void say_comment(std::string_view text) {
  std::string line = std::string(kCommentPrefix) + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print(std::string_view text) {
  std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

struct CommentArgs {
  std::optional<std::string> graph, reply, state, ref, author, self_session;
  bool list = false, open = false, json = false;
  std::vector<std::string> positionals;
};

// Unlike parse_args this cannot fail: a word it does not recognise, dash or not, joins the
// positionals. The first positional is later read as the node and the rest as the comment text.
CommentArgs parse_comment(const std::vector<std::string>& args) {
  CommentArgs a;
  struct ValueOpt {
    const char* flag;
    std::optional<std::string> CommentArgs::*field;
  };
  static const ValueOpt kValues[] = {{"--graph", &CommentArgs::graph},   {"--reply", &CommentArgs::reply},
                                     {"--state", &CommentArgs::state},   {"--ref", &CommentArgs::ref},
                                     {"--author", &CommentArgs::author}, {"--self-session", &CommentArgs::self_session}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    bool matched = false;
    for (const auto& v : kValues) {
      if (w != v.flag) continue;
      // A value option at the very end clears what an earlier one set.
      if (i + 1 < args.size())
        a.*(v.field) = args[++i];
      else
        a.*(v.field) = std::nullopt;
      matched = true;
      break;
    }
    if (matched) continue;
    if (w == "--list")
      a.list = true;
    else if (w == "--open")
      a.open = true;
    else if (w == "--json" || w == "-J")
      a.json = true;
    else
      a.positionals.push_back(w);
  }
  return a;
}

// One column wide in every case, with a blank for a missing or unfamiliar state, so the authors in
// a listing line up.
const char* glyph_of(const Json& state) {
  if (!state.is_string()) return " ";
  const auto& s = state.get_ref<const std::string&>();
  if (s == "open") return "○";
  if (s == "done") return "✓";
  if (s == "accepted") return "◐";
  if (s == "declined") return "✗";
  return " ";
}

// Gives a value only when `extras` is an object and the key holds a string; a number or null
// counts as absent.
std::optional<std::string> extra_text(const Json& extras, const char* key) {
  if (!extras.is_object()) return std::nullopt;
  auto it = extras.find(key);
  if (it == extras.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Expects an object. The fallback covers both a missing key and a value that is not a string.
std::string str_or(const Json& obj, const char* key, std::string_view fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// Prints each thread entry as one line, followed by a second line on its origin when something is
// known. A reply marked done by "user" 90 seconds ago with the text "ok" comes out as "  ✓ user ·
// 1m  ok".
int list_thread(const fs::path& graph, const std::string& node) {
  auto page = api::comments(graph, node, api::Page{});
  if (!page) {
    say_comment(page.error().message());
    return 1;
  }
  for (const auto& c : page->nodes) {
    std::string indent = c.kind == std::optional<std::string>("reply") ? "  " : "";
    // The key is tested first because indexing a const JSON object with a missing key is
    // undefined.
    Json state = c.extras.is_object() && c.extras.contains("state") ? c.extras["state"] : Json();
    std::string line = fmt::format("{}{} {} · {}  {}", indent, glyph_of(state),
                                   extra_text(c.extras, "author").value_or("?"), c.ts ? comment_age(*c.ts) : "",
                                   c.text.value_or(""));
    print(line);
    std::vector<std::string> parts;
    if (auto v = extra_text(c.extras, "agent_name")) parts.push_back(*v);
    if (auto v = extra_text(c.extras, "model")) parts.push_back(*v);
    if (c.source_session_id) parts.push_back("session " + *c.source_session_id);
    if (auto v = extra_text(c.extras, "working_node")) parts.push_back("on " + *v);
    if (!parts.empty()) print(fmt::format("{}      · {}", indent, fmt::join(parts, " · ")));
  }
  std::fflush(stdout);
  return 0;
}

// Goes through the rows of the whole graph, not one node, and prints every note of kind "comment"
// whose state is "open". Rows without a string id or an array of notes are skipped. A failed read
// returns 5, so it cannot be mistaken for the "no open asks" answer, which returns 0.
int list_open_asks(const fs::path& graph) {
  auto conn = backlog::read_connection(graph);
  Result<Rows, DbError> rows = conn ? backlog::query_rows(*conn, backlog::RowQuery{}, backlog::RowReadMode::Normal)
                                    : Result<Rows, DbError>(Err(conn.error()));
  if (!rows) {
    say_comment("graph read failed: " + rows.error().message());
    return 5;
  }
  bool any = false;
  for (const auto& row : *rows) {
    auto id = row.find("id");
    auto notes = row.find("progress_notes");
    if (id == row.end() || !id->is_string() || notes == row.end() || !notes->is_array()) continue;
    for (const auto& n : *notes) {
      // The object test must come first, since `value` throws on anything else. A missing field
      // reads as null and so fails the comparison.
      if (!n.is_object() || n.value("kind", Json()) != "comment" || n.value("state", Json()) != "open") continue;
      auto ts = n.find("ts");
      print(fmt::format("{}  {}  {} {}  {}", id->get<std::string>(), str_or(n, "comment_id", "?"),
                        ts != n.end() && ts->is_string() ? comment_age(ts->get<std::string>()) : "",
                        str_or(n, "author", "?"), str_or(n, "text", "")));
      any = true;
    }
  }
  if (!any) print("no open asks");
  std::fflush(stdout);
  return 0;
}

// Posts the words after the node id as a comment, or as a reply when `--reply` is given, then
// notifies the claim holder. The comment is stored before the notice goes out, and the exit code
// stays 0 when nobody can be told.
int post_comment(const CommentArgs& a, const fs::path& graph, const std::string& node) {
  std::string text;
  // Starts at 1 because position 0 is the node. Unquoted words are joined again with single
  // spaces.
  for (std::size_t i = 1; i < a.positionals.size(); ++i) {
    if (i > 1) text += ' ';
    text += a.positionals[i];
  }
  if (text::trim(text, text::Blanks::Unicode).empty()) {
    say_comment(
        "nothing to post; pass the text as the second argument: comment <id> \"<text>\" appends to the node thread "
        "(older comments stay); read the thread with comment <id> --list");
    return 2;
  }
  api::CommentCreateInput in;
  in.body = text;
  in.kind = a.reply ? "reply" : "comment";
  in.author = a.author;
  in.reply_to = a.reply;
  in.state = a.state;
  in.state_ref = a.ref;
  // A comment authored as "user" is not the agent's own, so it carries no session, harness or
  // working node.
  if (a.author != std::optional<std::string>("user")) {
    CommentIdentity who = comment_identity(a.self_session);
    in.session_id = who.session_id;
    in.harness = who.harness;
    in.agent_name = who.agent_name;
    in.model = who.model;
    in.working_node = who.working_node;
  }
  auto written = api::comment_create(graph, node, in, api::verified_caller_here());
  if (!written) {
    say_comment(written.error().message());
    return 1;
  }
  std::optional<std::string> comment_id;
  // The id is taken from the last note of the returned node, where the append put the new comment.
  // If it is not there, the post still counts and only the reply hint is left out.
  if (written->node && written->node->progress_notes && !written->node->progress_notes->empty())
    comment_id = extra_text(written->node->progress_notes->back().extras, "comment_id");
  std::string head = first_line(text);
  // A fresh comment gets a second line with the command for answering it. A reply, or a comment
  // whose id is unknown, gets the short form. Only the first line of the text is quoted.
  std::string pointer =
      !a.reply && comment_id
          ? fmt::format("comment {0} on {1}: {2}\nReply: jiv backlog note comment {1} --reply {0} --state "
                        "accepted|done|declined",
                        *comment_id, node, head)
          : fmt::format("reply on {}: {}", node, head);
  auto notice = notice_holder(node, pointer);
  if (a.json) {
    Json out = Json::object();
    out["success"] = true;
    out["node"] = node;
    out["comment_id"] = comment_id ? Json(*comment_id) : Json(nullptr);
    out["holder"] = notice ? Json(*notice) : Json(nullptr);
    print(json_text::compact_dumps(out, false));
  } else {
    print(fmt::format("comment posted on {}", node));
    print(notice ? *notice : std::string("no live reader: the comment waits on the node"));
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

// `--open` is answered before the node check because it covers the whole graph. `--list` comes
// before posting, so any text given with it is not stored.
int run_comment(const std::vector<std::string>& args) {
  CommentArgs a = parse_comment(args);
  const fs::path graph = a.graph ? fs::path(*a.graph) : graph_get::default_graph_path();
  if (a.open) return list_open_asks(graph);
  if (a.positionals.empty()) {
    say_comment("a node id (or --open) is required");
    return 2;
  }
  const std::string& node = a.positionals.front();
  if (a.list) return list_thread(graph, node);
  return post_comment(a, graph, node);
}

// Prints one result in either form: the whole object as compact JSON, or just its "line" field. A
// result meant for human readers therefore has to set "line"; without it only an empty line comes
// out.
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

// The order of the checks decides which route wins when several options are given: resolve,
// import, blocking, machine or wave, then the thread. Bad arguments return 2, a failed graph read
// 5, and an unknown node 1.
int run_note(const std::vector<std::string>& args) {
  NoteArgs a;
  if (auto error = parse_args(args, a)) {
    say(*error);
    return 2;
  }
  const fs::path graph = a.graph ? fs::path(*a.graph) : graph_get::default_graph_path();
  // Resolve and import are settled before the body is read and the node looked up: a finding id
  // stands on its own, and an imported node is not in the store yet.
  if (a.resolve) {
    if (a.blocking) {
      say("--blocking and --resolve are separate routes");
      return 2;
    }
    return run_resolve(*a.resolve, graph, a.self_session, a.json);
  }
  if (a.import_record) {
    auto imported = import_record(*a.import_record, graph);
    if (!imported) {
      say(imported.error());
      return 1;
    }
    emit_human(a.json, *imported);
    return 0;
  }
  std::optional<std::string> body = a.body;
  // One source is used: standard input beats `--body-file`, and either replaces a positional body.
  // A failed read ends the run instead of falling back to the next source.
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
  // Two layers are tested: the outer result tells whether the graph could be read, the inner one
  // whether a node matched.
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
  // From here on the id stored in the row is used instead of what the user typed, because the
  // routes below compare or write by the exact id.
  if (auto it = node.find("id"); it != node.end() && it->is_string()) node_id = it->get<std::string>();
  if (a.blocking) {
    if (!a.body) {
      say("a blocking finding needs a body (positional, --body-file, or --stdin)");
      return 2;
    }
    return run_finding_create(a, graph, node_id, *a.body);
  }
  if (a.machine || a.wave) return run_machine(a, graph, node_id);
  return write_human(a, graph, node_id, node);
}

}  // namespace jiv::backlog::note_cli
