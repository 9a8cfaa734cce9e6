/*
 * Decides what one `jiv` command line means and runs it. main() copies the arguments, passes an
 * agent spawn through admission, then asks decide_role() for a FrontRole: chain() tries the
 * special verbs in a fixed order, and what it leaves goes to the command tree's own classify. The
 * switch in main() acts on the role's kind, with the label and words the role carries; tree roles
 * go on to perform_tree() and, for mux verbs, to perform_mux(). Command lines that the tree does
 * not handle here are forwarded with their original arguments. The value returned at each step is
 * the process exit status.
 */
#include "front/door/front_door.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/version/version.h"
#include "board/backlog_list/backlog_list.h"
#include "doctor/cost/cost.h"
#include "doctor/event_cli/event_cli.h"
#include "history/agents_history/command.h"
#include "history/transcript_transfer/transfer.h"
#include "front/door/agents_alias.h"
#include "front/door/forwards.h"
#include "front/door/law_cli.h"
#include "front/door/serve_args.h"
#include "install/bootstrap/forward.h"
#include "install/config_defaults/config_defaults.h"
#include "install/doctor_update/update_command.h"
#include "install/setup_autowire/setup_autowire.h"
#include "install/setup_run/run.h"
#include "install/setup_run/steps.h"
#include "install/uninstall/remove.h"
#include "install/update_prebuilt/native_leg.h"
#include "mux/admission/admission.h"
#include "mux/cli/block.h"
#include "mux/cli/cli.h"
#include "mux/cli/doctor.h"
#include "mux/cli/harness_command.h"
#include "mux/cli/kill_policy.h"
#include "mux/cli/layout_verb.h"
#include "mux/cli/reap_partition.h"
#include "mux/cli/rows.h"
#include "mux/cli/shell_init.h"
#include "mux/cli/thread_verb.h"
#include "mux/cli/retire_session.h"
#include "mux/cli/thread_reseat.h"
#include "mux/cli/workspace_prune.h"
#include "mux/cli/workspace_restore.h"
#include "mux/cli/server_axis.h"
#include "mux/client/client.h"
#include "mux/client/snapshot_args.h"
#include "mux/client/snapshot_frame.h"
#include "mux/server/server.h"
#include "mux/session/session.h"
#include "mux/settings/companions.h"
#include "web/attention_api/attention_api.h"
#include "web/backlog/backlog.h"
#include "web/bridge/app_state.h"
#include "web/snapshot/snapshot.h"
#include "mux/wire/places.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::front::door {

namespace fs = std::filesystem;
using Kind = FrontRole::Kind;
using Words = std::vector<std::string>;

namespace {

// A prefix test: `doctor builds --json` matches {"doctor", "builds"}, and a list shorter than the
// head does not match.
bool is(std::span<const std::string> a, std::initializer_list<const char*> head) {
  if (a.size() < head.size()) return false;
  std::size_t i = 0;
  for (const char* h : head)
    if (a[i++] != h) return false;
  return true;
}

// The words from index n on, or an empty list when n is at or past the end, so callers need not
// check that a tail exists.
Words from(std::span<const std::string> a, std::size_t n) {
  return n >= a.size() ? Words{} : Words(a.begin() + static_cast<std::ptrdiff_t>(n), a.end());
}

Words joined(Words prefix, const Words& tail) {
  prefix.insert(prefix.end(), tail.begin(), tail.end());
  return prefix;
}

// The label has different uses by kind: the command name in messages for the jiv-agents kinds, the
// whole text to print for help and refuse. The invocation is left at its default because only tree
// roles use it.
FrontRole role(Kind kind, std::string label, Words words = {}) {
  FrontRole r;
  r.kind = kind;
  r.label = std::move(label);
  r.words = std::move(words);
  return r;
}

// The mail rule: the verb is the third word after "agents" "mail", or the second after "mail".
std::optional<FrontRole> mail_rule(std::span<const std::string> a) {
  // `at` is the index of the verb. For `mail show 7` it is 1, and the result is the words `chats
  // show 7`; `agents mail show 7` gives the same with index 2.
  std::size_t at = 0;
  if (a.size() >= 3 && a[0] == "agents" && a[1] == "mail")
    at = 2;
  else if (a.size() >= 2 && a[0] == "mail")
    at = 1;
  else
    return std::nullopt;
  const std::string& v = a[at];
  if (!text::valid_utf8(v)) return std::nullopt;
  if (v == "show") return role(Kind::agents_child, "jiv agents mail show", joined({"chats", "show"}, from(a, at + 1)));
  if (v == "view") return role(Kind::refuse, "jiv agents mail view was renamed: use jiv agents mail show");
  if (v == "read" || v == "open" || v == "fetch" || v == "cat")
    return role(Kind::refuse, "no mail verb " + text::debug_quoted(v) +
                                  ". An `jvmail-<id>` header in a delivered turn is read with `jiv agents mail show "
                                  "<id>`");
  // Other verbs, `send` and `peek` among them, are left for the later rules of chain() and then
  // the tree.
  return std::nullopt;
}

// The first rule that matches wins, so the order is part of the behaviour: a narrow rule must
// stand before a wider one that would take the same words. None means that the command tree
// decides.
std::optional<FrontRole> chain(std::span<const std::string> a) {
  if (auto tail = doctor_cost::classify(a)) return role(Kind::doctor_cost, "", *tail);
  if (auto tail = event_cli::classify_doctor_event(a)) return role(Kind::doctor_event, "", *tail);
  if (is(a, {"doctor", "lint", "style"}))
    return role(Kind::agents_exec, "jiv doctor lint style", joined({"style-check"}, from(a, 3)));
  if (auto tail = paths_route::classify(a)) return role(Kind::paths, "", *tail);
  if (auto tail = doctor_update::classify(a)) return role(Kind::doctor_update, "", *tail);
  if (is(a, {"doctor", "builds"}))
    return role(Kind::agents_child, "jiv doctor builds", joined({"test-run", "builds"}, from(a, 2)));
  if (auto tail = agents_history::classify(a)) return role(Kind::agents_history, "", *tail);
  if (is(a, {"agents", "transcript"})) return role(Kind::agents_transcript, "", from(a, 2));
  if (a.size() >= 3 && is(a, {"agents", "claim"}) && (a[2] == "export" || a[2] == "backlog"))
    return role(Kind::agents_child, "jiv agents claim", joined({"claim"}, from(a, 2)));
  if (is(a, {"agents", "top"}))
    return role(Kind::agents_child, "jiv agents top", joined({"census", "--workers"}, from(a, 2)));
  if (auto mail = mail_rule(a)) return mail;
  // Tested after the mail rule and before the remote rules. The variant has three arms, so once
  // Forward and Help are ruled out the plain std::get of Refuse cannot throw.
  if (auto alias = agents_alias::classify(a)) {
    if (auto* f = std::get_if<agents_alias::Forward>(&*alias)) return role(Kind::alias_forward, "", f->argv);
    if (auto* h = std::get_if<agents_alias::Help>(&*alias)) return role(Kind::help, h->text);
    return role(Kind::refuse, std::get<agents_alias::Refuse>(*alias).text);
  }
  const std::string remote = "jiv agents mail send|peek <name>@<host>";
  // An `@` in the name marks another host. `agents mail send bob@h hi` becomes `mail-remote send
  // bob@h hi`; a name without `@` falls through to the rules below.
  if (a.size() >= 4 && is(a, {"agents", "mail"}) && (a[2] == "send" || a[2] == "peek") &&
      a[3].find('@') != std::string::npos)
    return role(Kind::agents_child, remote, joined({"mail-remote"}, from(a, 2)));
  // The same lane for the short spelling. The tail starts one word earlier than above because
  // `peek` is the second word here: `agents peek bob@h` becomes `mail-remote peek bob@h`.
  if (a.size() >= 3 && is(a, {"agents", "peek"}) && a[2].find('@') != std::string::npos)
    return role(Kind::agents_child, remote, joined({"mail-remote"}, from(a, 1)));
  if (auto tail = backlog_list::classify(a)) return role(Kind::backlog_list, "", *tail);
  // Takes every `backlog` command the list rule above did not claim, so a new special case for
  // `backlog` has to go before this line.
  if (is(a, {"backlog"})) return role(Kind::agents_exec, "jiv backlog", Words(a.begin(), a.end()));
  if (auto tail = law_cli::classify_inbox_law(a)) return role(Kind::law, "", *tail);
  if (auto tail = backlog_snapshot::classify(Words(a.begin(), a.end()))) return role(Kind::board_render, "", *tail);
  if (auto tail = law_cli::classify_inbox_decisions(a)) return role(Kind::decisions, "", *tail);
  if (auto tail = law_cli::classify_inbox_decide(a)) return role(Kind::decide, "", *tail);
  if (auto tail = setup_run::classify(Words(a.begin(), a.end()))) return role(Kind::setup_run, "", *tail);
  if (setup_autowire::classify(a)) return role(Kind::setup_autowire, "");
  if (auto tail = config_defaults::classify(a)) return role(Kind::config_defaults, "", *tail);
  return std::nullopt;
}

// Which subsystem builds each verb this jiv does not serve yet, so the refusal
// tells the operator what is missing rather than only that something is.
const char* builder_of(std::string_view verb) {
  if (verb.starts_with("mux ")) return "the mux command-line verbs";
  return nullptr;
}

// Exits with 2, like the refusals, so a caller can tell an unbuilt verb from one that ran.
int not_built(const std::string& verb) {
  if (const char* by = builder_of(verb))
    std::fprintf(stderr, "jiv: %s is not built yet (it needs %s)\n", verb.c_str(), by);
  else
    std::fprintf(stderr, "jiv: %s is not built yet\n", verb.c_str());
  return 2;
}

// Setup runs this program again for the wiring verb and `config set`; the bare
// name when its own path cannot be learned.
setup_run::Programs setup_programs() {
  std::error_code ec;
  fs::path self = census::own_executable(ec);
  if (ec || self.empty()) self = "jiv";
  return {self, jiv_agents_bin()};
}

int not_a_tty() {
  std::printf("jiv: not a tty - the jiv mux needs an interactive terminal. Run `jiv <subcommand>` for the CLI.\n");
  return 0;
}

// Does not return, which is why explicit_socket() and serve_named() can end on this call without a
// return value.
[[noreturn]] void serve_at(const fs::path& socket) {
  // The server's children are not this agent's; the environment changes before any thread starts.
  process_admission::claim_server_priority();
  // The rows feed starts the agent daemon through the jiv-agents beside this program.
  mux_server::run_server(socket, [] { return mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"); });
}

// A leading `--server` path: served only when it is absolute and its directory
// can be the user's private one (missing, or a directory of the user's own that
// no one else shares); the server then holds it to the mux directory's rule. A
// relative path would start a server under whatever the working directory is.
int explicit_socket(const std::string& value) {
  // A path that ends in a slash has an empty filename and is refused, since it names a directory
  // and no socket in it.
  const fs::path socket(value);
  // A control character would reach the terminal in every line naming the socket.
  bool usable = socket.is_absolute() && !socket.filename().empty() && text::visible_controls(value) == value;
  struct stat st {};
  // lstat does not follow a link, so a parent that is itself a symlink fails the directory test.
  // The sticky-bit test matters mostly for root, who owns /tmp and would pass the owner test
  // there. When lstat fails, as for a missing directory, the earlier verdict stands.
  if (usable && ::lstat(socket.parent_path().c_str(), &st) == 0)
    usable = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX);
  if (!usable) {
    std::fprintf(stderr, "jiv: invalid session name: %s\n", text::debug_quoted(value).c_str());
    return 2;
  }
  serve_at(socket);
}

int serve_named(const cli_args::MuxRoute& r) {
  // An explicit server name wins over the session name, and "main" is used when neither was given.
  const std::string name = r.server.value_or(r.session.value_or("main"));
  auto socket = mux_session::socket_path(name);
  if (!socket) {
    // The error is told apart by its exact text, so this string has to stay equal to the one
    // socket_path() returns. A path that is too long is a bind failure with status 1; the other
    // errors exit with 2.
    if (socket.error() == "socket path too long") {
      const auto path = mux_session::mux_dir() / (name + ".sock");
      std::fprintf(stderr, "jiv mux: cannot bind %s: %s\n", path.c_str(), socket.error().c_str());
      return 1;
    }
    std::fprintf(stderr, "jiv: %s\n", socket.error().c_str());
    return 2;
  }
  serve_at(*socket);
}

int attach(const std::string& name) {
  return mux_client::run(name, mux_cli::env_server(), [] { return mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"); });
}

const char* verb_word(cli_args::MuxVerb v) {
  // Indexed by the numeric value of MuxVerb, so the order here must follow the enum's. A value
  // past the end gives "?" and not a read outside the table.
  static const char* names[] = {"server", "attach",     "ls",   "doctor", "stats",  "kill-server", "shell-init",
                                "command", "serve",     "web",  "pane",   "block",  "tab",         "layout",
                                "rows",    "where",     "thread", "retire-session", "view", "workspace"};
  const auto at = static_cast<size_t>(v);
  return at < std::size(names) ? names[at] : "?";
}

// The snapshot's command line is read whole before anything else happens, so
// a request that could never run is told what it needs before any connection.
int serve(std::span<const std::string> tail) {
  if (wants_snapshot(tail)) {
    const auto args = mux_client::snapshot::parse(tail, [](std::string_view w) {
      std::fwrite(w.data(), 1, w.size(), stderr);
    });
    if (!args) {
      std::fprintf(stderr, "%s\n", args.error().c_str());
      return 2;
    }
    // A result that tests true becomes exit status 1.
    return mux_client::snapshot::run(*args) ? 1 : 0;
  }
  const auto web_args = parse_web_args(tail);
  if (!web_args) {
    std::fprintf(stderr, "jiv mux serve: needs --web, --stop, --status, or --snapshot\n");
    return 2;
  }
  // Only a warning: the server starts anyway.
  if (const auto warning = proto::pending_config_warning()) std::fprintf(stderr, "%s\n", warning->message.c_str());
  return web::serve(*web_args, [](web::AppState& app) {
    web::install_backlog(app);
    // The handler is stored in the app and called after this setup has returned, so it owns its
    // `io`, built once here, and does not refer to a local. It copies the fields between the web
    // server's types and the attention API's, which keeps each free of the other's.
    app.attention = [io = attention_api::real_io()](const web::AttentionRequest& r) {
      attention_api::HttpRequest q{r.method, r.target, r.authorization, r.login, r.body};
      auto a = attention_api::route(io, q);
      return web::AttentionResponse{web::Response{a.status, std::move(a.content_type), std::move(a.body), false},
                                    std::move(a.allow)};
    };
  });
}

// The parser leaves the three kill switches free; they are alternatives, and the
// selector names its sessions itself, so a name beside it would be ignored.
int kill_server(const cli_args::MuxRoute& r) {
  // Each flag counts as 0 or 1, so a sum above 1 means at least two were given.
  if (int(r.end_unkept) + int(r.stale_idle) + int(r.all) > 1) {
    std::fprintf(stderr, "jiv mux kill-server: --end-unkept, --stale-idle and --all are alternatives; give one\n");
    return 2;
  }
  if ((r.stale_idle || r.all) && r.name) {
    std::fprintf(stderr, "jiv mux kill-server: --stale-idle and --all pick their own sessions; drop the name\n");
    return 2;
  }
  if (r.stale_idle || r.all) return mux_cli::kill_policy::kill_selector(r.all, r.json);
  // Reached with `--end-unkept` or with no switch at all. Both act on one session, so a name is
  // allowed here and the calling pane's server is passed along to resolve it.
  return mux_cli::kill_policy::kill_server(mux_cli::resolve_session(r.name, mux_cli::env_server()), r.json,
                                           r.end_unkept);
}

// Runs one mux verb and returns its exit status. `interactive` matters only to attach; the other
// verbs run the same with or without a terminal.
int perform_mux(const cli_args::MuxRoute& r, bool interactive) {
  using cli_args::MuxVerb;
  switch (r.verb) {
    case MuxVerb::server: return serve_named(r);
    case MuxVerb::attach: return interactive ? attach(r.name.value_or("main")) : not_a_tty();
    case MuxVerb::serve: return serve(r.tail);
    case MuxVerb::ls: return mux_cli::ls(r.json);
    case MuxVerb::kill_server: return kill_server(r);
    case MuxVerb::shell_init: return mux_cli::shell_init(r.shell, r.json);
    case MuxVerb::web: return mux_cli::web_ctl::web(r.op, r.tail);
    case MuxVerb::stats: return mux_cli::stats(r.json);
    case MuxVerb::tab: return mux_cli::tab(r.op, r.tail, mux_cli::env_server());
    case MuxVerb::layout: return mux_cli::layout_verb::layout(r.op, r.tail, mux_cli::env_server());
    case MuxVerb::thread:
      // An empty op is the plain thread verb, with its options already parsed into r.thread.
      // Otherwise the words are still raw and reseat() gets them as r.tail.
      if (r.op.empty()) return mux_cli::thread_verb::thread(r.thread, mux_cli::env_server());
      // The committer that clears the worker's mux reference is this system's own `jiv-agents`.
      return mux_cli::thread_reseat::reseat(r.tail, std::nullopt, mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"));
    case MuxVerb::pane: return mux_cli::pane(r.op, r.tail, mux_cli::env_server());
    case MuxVerb::where: return mux_cli::where(r.tail, mux_cli::env_server());
    case MuxVerb::doctor:
      return mux_cli::doctor::doctor(r.json, {mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"), mux_config::worker_binary()});
    case MuxVerb::block:
      // `annotate` runs this program's own `backlog note`, found as every companion is.
      return mux_cli::block_verb::block(r.op, r.tail, mux_cli::env_server(), mux_config::paired_bin("JIV_BIN", "jiv"));
    case MuxVerb::command:
      return mux_cli::harness_command::command(r.command, mux_cli::env_server(),
                                               mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"));
    case MuxVerb::rows: return mux_cli::mux_rows::rows(r.tail, mux_cli::env_server());
    case MuxVerb::retire_session: return mux_cli::retire_session::retire_session(r.tail);
    case MuxVerb::workspace:
      if (r.op == "restore") return mux_cli::restore::workspace_restore(r.tail, mux_cli::env_server());
      if (r.op == "prune") return mux_cli::prune_sync::workspace_prune(r.tail, mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"));
      // A workspace verb other than restore and prune ends here with status 2.
      return not_built("mux workspace");
    case MuxVerb::view:
      // Only the first word is tested, so a help flag after other words is passed on to view().
      // The help goes to standard error with status 2, unlike the help role in main(), which uses
      // standard output and 0.
      if (!r.tail.empty() && (r.tail[0] == "--help" || r.tail[0] == "-h")) {
        std::fprintf(stderr, "%s\n", cli_args::render_path_help(Words{"mux", "view"}).c_str());
        return 2;
      }
      return mux_cli::view(r.tail, mux_cli::env_server());
    default: return not_built(std::string("mux ") + verb_word(r.verb));
  }
}

// Tests the invocation's alternatives one at a time. The original `args` come along because the
// squad message and the final forward need the words as typed.
int perform_tree(std::span<const std::string> args, const cli_args::NativeInvocation& inv, bool interactive) {
  if (auto* root = std::get_if<cli_args::RootInvocation>(&inv)) {
    // Comes before the terminal check because starting a server needs no terminal. The name is
    // dereferenced unchecked, so an invocation with this flag set must carry one.
    if (root->explicit_socket) return explicit_socket(*root->name);
    if (!interactive) return not_a_tty();
    // The calling pane's own server is named so that the client refuses to nest in it.
    return attach(root->name ? *root->name : mux_cli::env_server().value_or("main"));
  }
  if (auto* v = std::get_if<cli_args::VersionInvocation>(&inv)) {
    version::print_version(v->json);
    return 0;
  }
  if (auto* u = std::get_if<cli_args::UninstallInvocation>(&inv))
    return uninstall::run_uninstall({.yes = u->yes, .dry_run = u->dry_run, .purge = u->purge});
  if (auto* m = std::get_if<cli_args::MuxInvocation>(&inv)) return perform_mux(m->route, interactive);
  if (auto* f = std::get_if<cli_args::RefuseInvocation>(&inv)) {
    // This message replaces the parser's own text, whatever that says, so that the operator learns
    // the new spelling.
    if (is(args, {"mux", "squad"}))
      std::fprintf(stderr,
                   "jiv mux squad: removed. Use `jiv mux workspace <verb>` - `squad` was an unadvertised alias and is "
                   "gone.\n");
    else
      std::fprintf(stderr, "%s\n", f->text.c_str());
    return 2;
  }
  // Whatever no branch above took goes on with the arguments unchanged.
  return forward(args);
}

}  // namespace

// Call it once per command line: the alias rule inside chain() can print a notice. On the tree
// path `kind` is not assigned, so it relies on FrontRole's default being the one for which main()
// reads the invocation.
FrontRole decide_role(std::span<const std::string> args) {
  if (auto r = chain(args)) return *r;
  FrontRole r;
  r.invocation = cli_args::classify(args);
  return r;
}

int main(int argc, char** argv) {
  // Drops the program name. With argc 0 there is none to drop, and skipping one would put the
  // start of the range past its end.
  const Words args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Both ends must be terminals: `jiv | cat` has one on its input only and gets the not-a-tty
  // line.
  const bool interactive = ::isatty(0) && ::isatty(1);
  // Admission comes before routing, so a spawn that is turned down exits with 1 before any role is
  // decided.
  if (is(args, {"agents", "spawn"})) {
    auto permit = process_admission::admit_agent_spawn();
    if (!permit) {
      std::fprintf(stderr, "jiv agents spawn: %s\n", permit.error().message().c_str());
      return 1;
    }
    // The lock covers the count, never the spawn.
    permit->release();
  }
  doctor_cost::default_report(args);
  FrontRole r = decide_role(args);
  switch (r.kind) {
    case Kind::agents_child: return jiv_agents_exec(r.label, {}, r.words);
    case Kind::agents_exec:
      // The label chooses the forward here, so this text must match the one chain() gives the
      // `backlog` role. Changing it in one place alone would send backlog commands down the
      // general agents road.
      if (r.label == "jiv backlog") return bootstrap::forward_backlog(r.words);
      return bootstrap::forward_agents(r.words, r.label);
    case Kind::paths: return paths_route::run(r.words);
    case Kind::law: return law_cli::run(r.words);
    case Kind::doctor_cost: return doctor_cost::run(r.words);
    case Kind::doctor_event: return event_cli::run(r.words);
    case Kind::backlog_list: return backlog_list::run(r.words);
    case Kind::board_render: return backlog_snapshot::run(r.words);
    case Kind::agents_history: return agents_history::run(r.words);
    case Kind::agents_transcript: return transcript_transfer::run(r.words);
    case Kind::config_defaults: return config_defaults::run(r.words);
    case Kind::setup_run: return setup_run::run(r.words, setup_programs());
    case Kind::setup_autowire: return setup_autowire::run({fs::path(jiv_agents_bin()), bootstrap::resolved_python_script()});
    case Kind::decisions: return law_cli::run_decisions(r.words);
    case Kind::decide: return law_cli::run_decide(r.words);
    case Kind::not_built: return not_built(r.label);
    case Kind::doctor_update:
      return doctor_update::run(r.words, {.native_leg = update_prebuilt::refresh_rust_bins},
                                doctor_update::Streams::standard());
    // Forwards directly and does not decide the role again. A second pass would read the mapped
    // `agents team` as an old spelling and print its notice to someone who typed `agents org`.
    case Kind::alias_forward: return forward(r.words);
    // Adds the closing newline, which org() removed from its help text for this reason.
    case Kind::help: std::printf("%s\n", r.label.c_str()); return 0;
    case Kind::refuse: std::fprintf(stderr, "%s\n", r.label.c_str()); return 2;
    case Kind::tree: return perform_tree(args, r.invocation, interactive);
  }
  return 2;
}

}  // namespace jiv::front::door
