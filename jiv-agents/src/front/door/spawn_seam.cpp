#include "front/door/spawn_seam.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text/visible.h"
#include "cli/entry/entry.h"
#include "client/rpc/cli_args.h"
#include "client/rpc/request.h"
#include "client/rpc/usage.h"
#include "os/env/env.h"
#include "spawn/compose/spawn_compose.h"
#include "spawn/dispatch/spawn_run.h"

namespace jiv::front::door {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The composed spawn carries this mark, so the spawn entry runs it natively
// instead of handing it to the seam again.
constexpr const char* kAppliedMark = "--defaults-applied=enforced";

bool is_fence(const std::string& w) { return w == "--" || w == "--argv"; }

// A caller's own mark is dropped: the seam applies the defaults itself, and the one
// mark it adds is the only one the spawn carries.
std::vector<std::string> without_applied_mark(std::span<const std::string> words) {
  std::vector<std::string> out;
  bool fenced = false;
  for (const auto& w : words) {
    fenced = fenced || is_fence(w);
    if (!fenced && w.rfind("--defaults-applied", 0) == 0) continue;
    out.push_back(w);
  }
  return out;
}

std::optional<std::string> text_member(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void print_usage(std::FILE* to) {
  auto line = usage::verb_usage("spawn");
  std::fprintf(to, "usage: jiv agents %.*s\n", static_cast<int>(line ? line->size() : 5), line ? line->data() : "spawn");
}

// What this jiv cannot host answers here, before anything is composed, claimed or
// journaled: the mux server hosts pane agents and the account vault resolves
// accounts, and neither is part of this build.
std::optional<int> refuse_unhosted(const Json& params) {
  if (spawn_run::spawn_substrate(params) == "pane") {
    std::fprintf(stderr,
                 "jiv: agents spawn: a pane spawn needs the mux server, which this jiv does not have yet; nothing was "
                 "spawned (spawn with --substrate thread or --substrate headless)\n");
    return 2;
  }
  if (auto account = text_member(params, "account")) {
    std::fprintf(stderr,
                 "jiv: agents spawn: --account %s cannot be resolved without the Claude account vault, which this jiv "
                 "does not have yet; nothing was spawned\n",
                 text::visible_controls(*account).c_str());
    return 127;
  }
  return std::nullopt;
}

// Runs the composed words through the jiv-agents spawn entry in this process: the
// same verb table, checks and drivers that `jiv-agents spawn` runs, without a
// second program start.
int run_native_spawn(const std::vector<std::string>& composed) {
  std::vector<std::string> words = {"jiv-agents"};
  words.insert(words.end(), composed.begin(), composed.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return entry::main(static_cast<int>(words.size()), argv.data());
}

}  // namespace

Json composition_scan(const Json& params, std::span<const std::string> given) {
  Json scan = Json::object();
  auto put_text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) scan[key] = *v;
  };
  const auto harness = text_member(params, "provider");
  const auto model = text_member(params, "model");
  const auto message = text_member(params, "message");
  put_text("name", text_member(params, "name"));
  put_text("explicit_harness", harness);
  put_text("model_value", model);
  put_text("explicit_substrate", text_member(params, "substrate"));
  put_text("permission_value", text_member(params, "permission_mode"));
  put_text("flag_node", text_member(params, "node"));
  put_text("seed", message);
  // The request drops a route; the composition must still know one was typed, or
  // it would add a configured route beside it.
  if (auto axes = jiv::cli_args::SpawnAxes::scan(request::split_joined_flags(given)); axes && axes->route) {
    scan["route_value"] = *axes->route;
    scan["explicit_route"] = true;
  }
  scan["has_harness"] = harness.has_value();
  scan["has_model"] = model.has_value();
  scan["has_effort"] = params.contains("effort");
  scan["has_permission"] = params.contains("permission_mode") || params.contains("yolo");
  scan["account_flag_present"] = params.contains("account");
  scan["tab_flag_present"] = params.contains("tab");
  // Where the prompt stands in the argv the composition reads (the verb word first,
  // then the words as given), so that a node the prompt names seeds the spawn.
  bool message_flag = false;
  for (size_t i = 0; i < given.size() && !is_fence(given[i]); ++i) {
    if (given[i] == "--message" && i + 1 < given.size()) {
      message_flag = true;
      scan["seed_index"] = i + 2;
      scan["seed_form"] = "positional";
    } else if (given[i].rfind("--message=", 0) == 0) {
      message_flag = true;
      scan["seed_index"] = i + 1;
      scan["seed_form"] = "message_eq";
    }
  }
  if (message && !message_flag) {
    for (size_t i = 0; i < given.size(); ++i)
      if (given[i] == *message) {
        scan["seed_index"] = i + 1;
        scan["seed_form"] = "positional";
        break;
      }
  }
  scan["positional_present"] = message.has_value() && !message_flag;
  return scan;
}

int run_spawn_seam(std::span<const std::string> given) {
  const std::vector<std::string> words = without_applied_mark(given);
  if (words.empty()) {
    print_usage(stderr);
    return 2;
  }
  if (usage::is_help_request(words)) {
    print_usage(stdout);
    return 0;
  }
  auto asked = request::build_request("spawn", words);
  if (!asked) {
    std::fprintf(stderr, "jiv: agents spawn: %s\n", asked.error().message().c_str());
    return 2;
  }
  if (auto code = refuse_unhosted(asked->params)) return *code;

  Json payload = Json::object();
  Json argv = Json::array({"spawn"});
  for (const auto& w : words) argv.push_back(w);
  payload["argv"] = std::move(argv);
  payload["scan"] = composition_scan(asked->params, words);
  if (auto node = env::var("JIV_NODE")) payload["env_node"] = *node;
  for (const auto& w : words) {
    if (is_fence(w)) break;
    if (w == "--verbose") payload["verbose"] = true;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  const spawn_compose::Answer answer = spawn_compose::compose(spawn_compose::gather(payload, cwd));
  for (const auto& line : answer.stderr_lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (answer.stdout_payload) std::printf("%s\n", json_text::compact_dumps(*answer.stdout_payload).c_str());
  if (answer.exit != 0) return answer.exit;

  std::vector<std::string> composed = answer.argv;
  if (composed.empty()) composed.push_back("spawn");
  composed.emplace(composed.begin() + 1, kAppliedMark);
  // The composed spawn is judged again as the spawn entry will read it: it must
  // carry the mark (else the entry would hand it straight back here), and what the
  // configuration added must not ask for a host this jiv lacks.
  if (auto composed_request = request::build_request("spawn", std::span(composed).subspan(1))) {
    if (!composed_request->params.contains("defaults_applied")) {
      std::fprintf(stderr,
                   "jiv: agents spawn: the composed spawn still lacks defaults_applied; refusing to hand it back to "
                   "the spawn seam\n");
      return 2;
    }
    if (auto code = refuse_unhosted(composed_request->params)) return *code;
  }
  // The marker routed this hand-over here; the agent the spawn starts must not inherit it.
  ::unsetenv("JIV_AGENTS_RUNTIME");
  return run_native_spawn(composed);
}

}  // namespace jiv::front::door
