#include "front/door/spawn_seam.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text/visible.h"
#include "cli/entry/entry.h"
#include "client/rpc/cli_args.h"
#include "client/rpc/request.h"
#include "client/rpc/usage.h"
#include "drivers/claude/claude_vault.h"
#include "front/door/account_seam.h"
#include "front/door/forwards.h"
#include "front/pane_spawn/pane_spawn.h"
#include "os/census/census.h"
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

// The account of a spawn, resolved against this machine's logins; a refusal is
// printed here (its receipt too, for a spawn that asked for JSON).
std::variant<account_seam::Resolved, account_seam::Refused> resolve_account(const std::string& account,
                                                                           const std::optional<std::string>& harness,
                                                                           const Json& params) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  claude_vault::SystemExternal ext(claude_vault::endpoints_from_settings());
  auto resolved = account_seam::resolve(account, harness, cwd, ext);
  if (auto* refused = std::get_if<account_seam::Refused>(&resolved)) {
    for (const auto& line : refused->lines) std::fprintf(stderr, "%s\n", line.c_str());
    auto json = params.find("json_out");
    if (refused->receipt && json != params.end() && json->is_boolean() && json->get<bool>())
      std::printf("%s\n", json_text::compact_dumps(*refused->receipt).c_str());
  }
  return resolved;
}

// The composed words without the account flag: the account travels in the
// environment, and the spawn entry would hand a spawn that names one back here.
std::vector<std::string> without_account(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  bool fenced = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    fenced = fenced || is_fence(words[i]);
    if (!fenced && words[i] == "--account" && i + 1 < words.size()) {
      ++i;
      continue;
    }
    if (!fenced && words[i].rfind("--account=", 0) == 0) continue;
    out.push_back(words[i]);
  }
  return out;
}

bool names_account(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    if (is_fence(w)) return false;
    if (w == "--account" || w.rfind("--account=", 0) == 0) return true;
  }
  return false;
}

void print_usage(std::FILE* to) {
  auto line = usage::verb_usage("spawn");
  std::fprintf(to, "usage: jiv agents %.*s\n", static_cast<int>(line ? line->size() : 5), line ? line->data() : "spawn");
}

// What this jiv cannot host answers here, before anything is composed, claimed or
// journaled: an account that does not resolve to a login this spawn can start from
// is refused with its fix.
std::optional<int> refuse_unhosted(const Json& params) {
  if (auto account = text_member(params, "account")) {
    // Before the composition only a harness the caller named is known.
    auto resolved = resolve_account(*account, text_member(params, "provider"), params);
    if (auto* refused = std::get_if<account_seam::Refused>(&resolved)) return refused->exit_code;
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

Result<DispatchWords, std::string> take_dispatch_words(std::span<const std::string> words) {
  DispatchWords out;
  struct Flag {
    std::string_view name;
    std::optional<std::string> DispatchWords::*slot;
  };
  static constexpr Flag kFlags[] = {{"--slug", &DispatchWords::slug},
                                    {"--session-phase", &DispatchWords::session_phase},
                                    {"--dispatch-account", &DispatchWords::dispatch_account}};
  bool fenced = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    fenced = fenced || is_fence(w);
    const Flag* hit = nullptr;
    std::optional<std::string> joined;
    for (const auto& f : kFlags) {
      if (fenced) break;
      if (w == f.name) {
        hit = &f;
      } else if (w.size() > f.name.size() && w.compare(0, f.name.size(), f.name) == 0 && w[f.name.size()] == '=') {
        hit = &f;
        joined = w.substr(f.name.size() + 1);
      }
      if (hit) break;
    }
    if (!hit) {
      out.words.push_back(w);
      continue;
    }
    if (!joined) {
      if (i + 1 >= words.size()) return Err(std::string(hit->name) + " needs a value");
      joined = words[++i];
    }
    out.*(hit->slot) = std::move(*joined);
  }
  return out;
}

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

namespace {

// A prompt file as the launcher names it: "-" is standard input.
Result<std::string, std::string> read_prompt(const std::string& path) {
  std::string text;
  std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!in) return Err(std::string(std::strerror(errno)));
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  const bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed) return Err(std::string("read failed"));
  return text;
}

pane_spawn::Programs pane_programs() {
  std::error_code ec;
  const fs::path self = census::own_executable(ec);
  return {ec ? std::string("jiv") : self.string(), jiv_agents_bin()};
}

}  // namespace

int run_spawn_seam(std::span<const std::string> given) {
  // A dispatcher's own words: the node already travels as --node, the phase goes
  // to the gate, and the account dispatch chose is the spawn's account unless the
  // caller named one.
  auto dispatch = take_dispatch_words(without_applied_mark(given));
  if (!dispatch) {
    std::fprintf(stderr, "jiv: agents spawn: %s\n", dispatch.error().c_str());
    return 2;
  }
  if (dispatch->dispatch_account && !names_account(dispatch->words))
    dispatch->words.insert(dispatch->words.begin(), {"--account", *dispatch->dispatch_account});
  spawn_run::declared_session_phase() = dispatch->session_phase;
  auto pane_words = pane_spawn::take_pane_words(dispatch->words, read_prompt);
  if (!pane_words) {
    std::fprintf(stderr, "jiv: agents spawn: %s\n", pane_words.error().c_str());
    return 2;
  }
  const std::vector<std::string> words = std::move(pane_words->words);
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
    if (spawn_run::spawn_substrate(composed_request->params) == "pane") {
      // The server starts the pane's program: the login an account resolves to
      // would not reach it, and a pane spawn never runs under another login than asked.
      if (auto account = text_member(composed_request->params, "account")) {
        std::fprintf(stderr,
                     "jiv: agents spawn: --account %s cannot carry into a pane: the mux server starts the pane's "
                     "program without the account's login; nothing was spawned (drop --account, or spawn with "
                     "--substrate thread or --substrate headless)\n",
                     text::visible_controls(*account).c_str());
        return 2;
      }
      ::unsetenv("JIV_AGENTS_RUNTIME");
      return pane_spawn::run(composed_request->params, pane_words->mux_session, pane_programs());
    }
    // The account the composed spawn runs under, now that its harness is known.
    if (auto account = text_member(composed_request->params, "account")) {
      auto resolved = resolve_account(*account, spawn_run::spawn_provider(composed_request->params),
                                      composed_request->params);
      if (auto* refused = std::get_if<account_seam::Refused>(&resolved)) return refused->exit_code;
      account_seam::apply(std::get<account_seam::Resolved>(resolved),
                          text_member(asked->params, "account") ? "caller" : "config");
      composed = without_account(composed);
    }
  }
  // The marker routed this hand-over here; the agent the spawn starts must not inherit it.
  ::unsetenv("JIV_AGENTS_RUNTIME");
  return run_native_spawn(composed);
}

}  // namespace jiv::front::door
