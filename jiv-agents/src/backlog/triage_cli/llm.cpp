// The one-shot model call of the triage desk and the backlog maintenance runs.

#include <sys/wait.h>

#include <fmt/format.h>

#include "backlog/triage_cli/triage_cli.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::backlog::triage_cli {

namespace {

// The first `n` characters of UTF-8 text, never cutting one.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

Result<std::string, std::string> llm_one_shot(const std::string& prompt, const std::optional<std::string>& schema,
                                              const std::optional<std::string>& system_prompt,
                                              const std::optional<std::string>& model, uint64_t timeout_secs) {
  // A test switch: an agent's process always asks the real model.
  const std::string stub = [] {
    auto v = env::operator_switch("JIV_LLM_STUB");
    if (!v || !text::valid_utf8(*v)) return std::string();
    return std::string(text::trim(*v, text::Blanks::Unicode));
  }();
  bounded_cmd::Command cmd;
  if (!stub.empty()) {
    cmd.program = stub;
  } else {
    // An argument vector, never a shell line: the schema and prompt texts are fixed, the question goes on stdin.
    cmd.program = "claude";
    cmd.args = {"-p", "--output-format", "json"};
    if (schema) cmd.args.insert(cmd.args.end(), {"--json-schema", *schema});
    if (system_prompt) cmd.args.insert(cmd.args.end(), {"--append-system-prompt", *system_prompt});
    if (model) cmd.args.insert(cmd.args.end(), {"--model", *model});
  }
  auto out = bounded_cmd::output_with_timeout_stdin(std::move(cmd), timeout_secs, prompt);
  if (!out) return Err("claude -p failed to run: " + out.error().message());
  const int status = out->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text::utf8_lossy(out->out);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string err = text::utf8_lossy(out->err);
  return Err(fmt::format("claude -p exited {}: {}", code, first_chars(text::trim(err, text::Blanks::Unicode), 200)));
}

}  // namespace jiv::backlog::triage_cli
