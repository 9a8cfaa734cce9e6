#include "fleet/burn_watch/burn_watch.h"

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::burn_watch {

namespace {

std::uint64_t timeout_for(const std::vector<std::string>& argv) {
  if (argv.size() > 2 && argv[2] == "resume") return 180;
  if (argv.size() > 3 && argv[2] == "mail" && argv[3] == "send") return 110;
  return 30;
}

// The mail verb's receipt is its last line that is not blank; lines before
// it are notices.
std::string_view last_nonblank_line(std::string_view out) {
  constexpr std::string_view kBlank = " \t\r\n";
  while (true) {
    const auto end = out.find_last_not_of(kBlank);
    if (end == std::string_view::npos) return {};
    out = out.substr(0, end + 1);
    const auto nl = out.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? out : out.substr(nl + 1);
    if (line.find_first_not_of(kBlank) != std::string_view::npos) return line;
    out = out.substr(0, nl == std::string_view::npos ? 0 : nl);
  }
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  CommandResult r;
  if (argv.empty()) {
    r.err = "no program to run";
    return r;
  }
  bounded_cmd::Command cmd(argv[0], {argv.begin() + 1, argv.end()});
  cmd.cwd = cwd.empty() ? std::filesystem::path(".") : cwd;
  const std::uint64_t secs = timeout_for(argv);
  auto done = bounded_cmd::output_with_timeout_result(std::move(cmd), secs);
  if (!done) {
    r.err = argv[0] + ": " + done.error().text;
    return r;
  }
  if (done->timed_out) {
    r.err = argv[0] + ": timed out after " + std::to_string(secs) + "s";
    return r;
  }
  r.out = text::utf8_lossy(done->out);
  r.err = text::utf8_lossy(done->err);
  r.status = done->exit_code().value_or(1);
  return r;
}

Wake wake_with_text(std::string_view target, std::string_view text, bool accept_queued, std::string_view sender,
                    const CommandRunner& run) {
  const CommandResult mail = run({"jiv", "agents", "mail", "send", "--from-name", std::string(sender), "--origin",
                                  "scheduler", std::string(target), std::string(text)},
                                 {});
  const std::string_view line = last_nonblank_line(mail.out);
  if (mail.status == 0 && line.find("delivered (hosted)") != std::string_view::npos) return {true, "mail"};
  const bool queued = line.find("durable") != std::string_view::npos;
  if (queued && accept_queued) return {false, "durable"};
  std::vector<std::string> resume{"jiv", "agents", "resume", std::string(target)};
  if (queued) resume.emplace_back("--message-already-queued");
  resume.emplace_back("--message");
  resume.emplace_back(text);
  return {run(resume, {}).status == 0, "resume"};
}

}  // namespace jiv::burn_watch
