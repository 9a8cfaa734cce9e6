/*
 * Turns one command line into one lane's run and an exit code. `main` first sets the process-wide
 * signal handling and hooks, then answers a version request or asks `choose_lane` which job the
 * flags name. The chosen lane's parser gets the whole list again and either refuses it or yields a
 * config for the lane's run function. Refusals pass through `fail` as a single prefixed line on
 * stderr, and the code beside it differs by lane.
 */
#include "worker/entry/entry.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "backlog/gates/install.h"
#include "base/version/json_output.h"
#include "base/version/version.h"
#include "claims/store/takeover.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/build_dirs/managed.h"
#include "journal/events/events.h"
#include "os/safe_read/safe_read.h"
#include "plans/law_match/law_lane.h"
#include "session/first_check/birth_record.h"
#include "session/first_check/first_check.h"
#include "graph/keeper_serve/store_exec.h"
#include "worker/entry/law_hooks.h"
#include "worker/paths_lane/paths_lane.h"
#include "worker/pane_keeper/pane_keeper.h"
#include "worker/stream/stream_worker.h"
#include "worker/store_keeper/store_keeper.h"

namespace jiv::jiv_agents_worker {

const char* const kUsage =
    "jiv-agents-worker: pass a lane: --keeper (alias --pane), --stream (claude stream-json adoption), "
    "--store-keeper (graph store), --store-exec (one store request), --law-exec (one law request on stdin), or "
    "--law-exec-arg <request> (one law request by argv, stdin inherited), or --paths-exec <verb> [args...] (one "
    "paths verb, e.g. emit-shell)";

namespace {

// Compares whole arguments and looks at the entire list, so a flag standing after `--` also
// counts.
bool has(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Hands `code` back so that a caller can report and leave in one `return`.
int fail(const std::string& message, int code) {
  std::fprintf(stderr, "jiv-agents-worker: %s\n", message.c_str());
  return code;
}

}  // namespace

// The order of these tests is the priority, and the position of a flag in `args` plays no part:
// `--stream --store-exec` and `--store-exec --stream` both give store_exec.
Lane choose_lane(const std::vector<std::string>& args) {
  if (has(args, "--store-keeper")) return Lane::store_keeper;
  if (has(args, "--store-exec")) return Lane::store_exec;
  if (has(args, "--law-exec")) return Lane::law_exec;
  if (has(args, "--law-exec-arg")) return Lane::law_exec_arg;
  if (has(args, "--keeper") || has(args, "--pane")) return Lane::pane_keeper;
  if (has(args, "--paths-exec")) return Lane::paths_exec;
  if (has(args, "--stream")) return Lane::stream;
  return Lane::none;
}

// Walks the list once into optionals, then checks what is required. An unknown argument is
// therefore refused before a missing one, and a missing short id before a missing home.
Result<StreamWorkerConfig, std::string> parse_stream_args(const std::vector<std::string>& args) {
  StreamWorkerConfig c;
  std::optional<std::string> short_id, home, cwd, uuid, holder;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--stream") continue;
    // What follows belongs to the provider and is copied unread, so `-- x --short-id c` gives an
    // argv of three words and leaves the short id alone. A `--` at the very end leaves argv empty,
    // which is refused below.
    if (a == "--") {
      c.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    std::optional<std::string>* slot = a == "--short-id"       ? &short_id
                                       : a == "--home"         ? &home
                                       : a == "--cwd"          ? &cwd
                                       : a == "--session-uuid" ? &uuid
                                       : a == "--holder"       ? &holder
                                                               : nullptr;
    if (!slot) return Err("unknown arg: " + a);
    // The next word is the value whatever it looks like: `--short-id a --short-id --b` ends as
    // `--b`, the later one winning. A flag that ends the list has no value and clears its slot,
    // dropping an earlier one.
    if (i + 1 < args.size())
      *slot = args[++i];
    else
      slot->reset();
  }
  if (!short_id) return Err(std::string("missing --short-id"));
  if (!home) return Err(std::string("missing --home"));
  std::error_code ec;
  c.cwd = cwd ? std::filesystem::path(*cwd) : std::filesystem::temp_directory_path(ec);
  if (c.argv.empty()) return Err(std::string("missing provider argv after `--`"));
  // Refuses one without the other; having neither is accepted and leaves both fields of the config
  // empty.
  if (uuid.has_value() != holder.has_value()) return Err(std::string("--session-uuid and --holder must be given together"));
  c.short_id = *short_id;
  c.home = *home;
  c.session_uuid = uuid;
  c.holder = holder;
  c.idle = std::chrono::seconds(900);
  return c;
}

int main(const std::vector<std::string>& args) {
  ::signal(SIGHUP, SIG_IGN);
  // Every node-row write of every lane meets the backlog's write gates.
  backlog::gates::install();
  // A parent's node claim may move to the child it spawned, at birth and on the child's acquire.
  claims::set_takeover_hook(&first_check::take_parent_claim);
  events::set_birth_recorder(&first_check::record_envelope);
  // Also keeps the `args[0]` below within bounds.
  if (args.empty()) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  // Looks at the first argument alone: `version --json` prints the JSON form, while `--json
  // --version` names no lane and ends at the usage text with code 2.
  if (args[0] == "-V" || args[0] == "version" || args[0] == "--version") {
    version::print_version(json_output::requested(args));
    return 0;
  }
  switch (choose_lane(args)) {
    case Lane::store_keeper: {
      auto config = store_keeper::parse_store_keeper_args(args);
      if (!config) return fail(config.error(), 2);
      auto ran = store_keeper::run(*config);
      if (!ran) return fail(ran.error(), 2);
      return 0;
    }
    // This lane answers 1 both for bad arguments and for a failed request, where the store keeper
    // answers 2.
    case Lane::store_exec: {
      auto config = store_exec::parse_store_exec_args(args);
      if (!config) return fail(config.error(), 1);
      auto ran = store_exec::run_exec(*config);
      if (!ran) return fail(ran.error(), 1);
      return 0;
    }
    case Lane::law_exec: {
      // Capped: an endless pipe is refused like an unreadable one, never read without end.
      auto request = safe_read::read_request("read failed");
      if (!request) return fail("--law-exec could not read stdin", 2);
      // Needed before the request runs, since the matcher reaches the decisions verb, the decide
      // door and the provenance answer through these hooks.
      install_law_hooks();
      return law_match::run_law_match_str(*request);
    }
    case Lane::law_exec_arg: {
      auto at = std::find(args.begin(), args.end(), "--law-exec-arg");
      // `choose_lane` found the flag, so `at` is a real element and `at + 1` is at most the end.
      // The request is the word after the flag, and stdin is not read here.
      if (at + 1 == args.end()) return fail("--law-exec-arg needs a request", 2);
      install_law_hooks();
      return law_match::run_law_match_str(*(at + 1));
    }
    case Lane::pane_keeper: {
      auto config = pane_keeper::parse_pane_args(args);
      if (!config) return fail(config.error(), 2);
      cargo_build_dirs::fill_build_dir_env(config->cwd);
      cargo_build_dirs::fill_sccache_env(config->cwd);
      // `run` comes back only with a message to report, hence no success branch.
      return fail(pane_keeper::run(*config), 2);
    }
    case Lane::paths_exec: {
      // Everything after the first --paths-exec is the lane's own command line.
      auto at = std::find(args.begin(), args.end(), "--paths-exec");
      return paths_cli::run(std::vector<std::string>(at + 1, args.end()));
    }
    // Code 2 means the arguments were refused, 1 that the worker itself failed, for instance
    // because the provider could not be spawned.
    case Lane::stream: {
      auto config = parse_stream_args(args);
      if (!config) return fail(config.error(), 2);
      auto ran = stream_worker::run(*config);
      if (!ran) return fail(ran.error().message(), 1);
      return 0;
    }
    case Lane::none:
      break;
  }
  std::fprintf(stderr, "%s\n", kUsage);
  return 2;
}

}  // namespace jiv::jiv_agents_worker
