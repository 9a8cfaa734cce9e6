// `claude -p [flags] [-- prompt]`: one print-mode turn. The prompt comes after
// "--", else from stdin (kept in <fake dir>/print-stdin.txt for the test). The
// reply is FAKE_CLAUDE_REPLY, else a short echo of the prompt; with
// `--output-format json` it is one JSON result object instead of plain text.
//
// Knobs besides the shared failure ones:
//   FAKE_CLAUDE_PRINT_STDERR     text written to stderr before the reply
//   FAKE_CLAUDE_IS_ERROR         the JSON result's is_error is true
//   FAKE_CLAUDE_GRANDCHILD       leave a sleeping grandchild in the process group that
//                                holds stdout and stderr open; its pid goes to
//                                <fake dir>/grandchild.pid
//   FAKE_CLAUDE_PRINT_SLEEP_MS   sleep after that, before replying (a slow turn)

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "fakes/claude/claude_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::claude {

namespace {

std::string reply_to(const std::string& prompt) {
  if (auto r = knob("FAKE_CLAUDE_REPLY")) return *r;
  if (prompt.size() > 4096) return "reply to a " + std::to_string(prompt.size()) + "-byte prompt";
  return "reply to: " + prompt;
}

void leave_grandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the inherited stdout and stderr open for as long as it lives.
    for (int i = 0; i < 600; ++i) ::sleep(1);
    ::_exit(0);
  }
  std::ofstream(fake_dir() / "grandchild.pid") << pid << "\n";
}

}  // namespace

int print_main(const std::vector<std::string>& args) {
  std::optional<std::string> prompt;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      prompt = i + 1 < args.size() ? args[i + 1] : "";
      break;
    }
    if (args[i] == "--output-format" && i + 1 < args.size()) json = args[i + 1] == "json";
  }
  if (!prompt) {
    prompt = read_stdin();
    std::ofstream(fake_dir() / "print-stdin.txt", std::ios::binary) << *prompt;
  }
  if (knob("FAKE_CLAUDE_GRANDCHILD")) leave_grandchild();
  sleep_ms(knob_ms("FAKE_CLAUDE_PRINT_SLEEP_MS", 0));
  if (auto err = knob("FAKE_CLAUDE_PRINT_STDERR")) std::cerr << *err << std::flush;
  const std::string reply = reply_to(*prompt);
  if (json) {
    nlohmann::json r;
    r["type"] = "result";
    r["subtype"] = "success";
    r["is_error"] = knob("FAKE_CLAUDE_IS_ERROR").has_value();
    r["result"] = reply;
    std::cout << r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << reply << "\n";
  }
  std::cout.flush();
  return 0;
}

}  // namespace jiv::fakes::claude
