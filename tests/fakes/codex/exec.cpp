/*
 * Acts out the non-interactive commands: the version string, the plugin listing and one exec turn
 * printed as JSON lines. Knobs choose the behaviour, and an unset one falls back to a normal
 * success. The turn runs in a fixed order (thread, turn start, reasoning, reply, turn end), which
 * some modes cut short, one starts without its thread event, and one follows by staying alive.
 * Events go to stdout and the progress line to stderr, so a reader can parse stdout line by line.
 */
#include <unistd.h>

#include <csignal>

#include <iostream>
#include <nlohmann/json.hpp>

#include "fakes/codex/codex_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::codex {

namespace {

using Json = nlohmann::ordered_json;

std::string knob_or(const std::string& name, const std::string& fallback) { return knob(name).value_or(fallback); }

// The flush matters because the hang and linger modes block for good afterwards, and events left
// in the buffer would never reach the reader.
void emit(const Json& j) { std::cout << j.dump() << "\n" << std::flush; }

}  // namespace

std::string cli_version() { return knob_or("FAKE_CODEX_VERSION", "0.150.0"); }

int plugin_list_main() {
  const std::string mode = knob_or("FAKE_CODEX_PLUGIN_LIST", "ok");
  if (mode == "hang") {
    // pause() returns once a handled signal has run, so the loop keeps the process waiting.
    for (;;) pause();
  }
  if (mode == "fail") {
    std::cerr << "plugin registry unavailable\n";
    return 1;
  }
  if (mode == "ok") {
    std::cout << R"({"installed":[{"pluginId":"jiv@jivane","installed":true,"enabled":true}]})" << "\n";
    return 0;
  }
  // Any other knob value is itself the listing, printed verbatim with exit 0.
  std::cout << mode << "\n";
  return 0;
}

// The caller must have found "exec" in args already, since the search for it has no end check.
int exec_main(const std::vector<std::string>& args) {
  // Where "exec" stands, whether it resumes, and the prompt after "--".
  std::size_t at = 0;
  while (args[at] != "exec") ++at;
  // Resuming needs an id after the word: "exec resume thr-7" takes thr-7, while a bare "exec
  // resume" starts the knob's thread.
  bool resume = at + 2 < args.size() && args[at + 1] == "resume";
  std::string thread = resume ? args[at + 2] : knob_or("FAKE_CODEX_THREAD_ID", "thr-fake-1");
  std::string prompt;
  for (std::size_t i = at; i < args.size(); ++i) {
    if (args[i] == "--" && i + 1 < args.size()) prompt = args[i + 1];
  }
  std::string mode = knob_or("FAKE_CODEX_EXEC", "ok");
  std::cerr << "codex stand-in: " << (resume ? "resuming " : "starting ") << thread << "\n" << std::flush;
  if (mode != "no-session") emit({{"type", "thread.started"}, {"thread_id", thread}});
  emit({{"type", "turn.started"}});
  emit({{"type", "item.completed"}, {"item", {{"id", "item_0"}, {"type", "reasoning"}, {"text", "thinking"}}}});
  if (mode == "hang") {
    for (;;) pause();
  }
  if (mode == "invalid-utf8") {
    // Written by hand because dump() throws on invalid UTF-8, and the bytes ff and fe never occur
    // in valid text.
    std::cout << "{\"type\":\"item.completed\",\"text\":\"\xff\xfe\"}\n" << std::flush;
    return 0;
  }
  // The failure shows only in the error item: the turn still completes and the exit code is 0.
  if (mode == "error-only") {
    emit({{"type", "item.completed"},
          {"item", {{"id", "item_1"}, {"type", "error"}, {"message", "model refused the turn"}}}});
    emit({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 0}}}});
    return 0;
  }
  // A lingering child ignores the polite signal from before its turn ends: the
  // reader may send it the moment the turn is read.
  if (mode == "linger") signal(SIGTERM, SIG_IGN);
  emit({{"type", "item.completed"},
        {"item", {{"id", "item_1"}, {"type", "agent_message"}, {"text", knob_or("FAKE_CODEX_REPLY", "done")}}}});
  emit({{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 3}}}});
  if (mode == "linger") {
    // Keeps running after the turn, like a wedged child.
    for (;;) pause();
  }
  (void)prompt;
  return 0;
}

}  // namespace jiv::fakes::codex
