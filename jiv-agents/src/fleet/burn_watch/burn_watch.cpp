/*
 * Delivers a text to an agent session by running other commands and judging what they print and
 * how they exit. wake_with_text sends a mail first, reads the last line of its output and, unless
 * that settles the matter, runs a resume. It reaches commands only through the runner it is given;
 * run_command fits that role and picks a time limit from the command's words before handing over
 * to run_command_within.
 */
#include "fleet/burn_watch/burn_watch.h"

#include <sys/wait.h>

#include "loopcheck/reads/bounded_run.h"

namespace jiv::burn_watch {

namespace {

namespace br = loopcheck::bounded_run;

constexpr std::string_view kLabel = "jiv/burn-watch";

// The mail verb prints its status line last; lines before it are notices.
std::string_view last_nonblank_line(std::string_view out) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  while (true) {
    // Trimming the end first leaves the wanted line last: "notice\n  delivered (hosted)  \n \n"
    // yields "delivered (hosted)". The result points into `out`, so the caller's string must
    // outlive it.
    const auto end = out.find_last_not_of(kBlank);
    if (end == std::string_view::npos) return {};
    out = out.substr(0, end + 1);
    const auto nl = out.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? out : out.substr(nl + 1);
    const auto begin = line.find_first_not_of(kBlank);
    if (begin != std::string_view::npos) return line.substr(begin);
    out = out.substr(0, nl == std::string_view::npos ? 0 : nl);
  }
}

}  // namespace

std::chrono::seconds time_limit(const std::vector<std::string>& argv) {
  if (argv.size() > 2 && argv[2] == "resume") return std::chrono::seconds(180);
  if (argv.size() > 3 && argv[2] == "mail" && argv[3] == "send") return std::chrono::seconds(110);
  return std::chrono::seconds(30);
}

CommandResult run_command_within(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                 std::chrono::nanoseconds limit) {
  CommandResult r;
  // An empty command has to stop here, as argv[0] and begin() + 1 below need at least one word.
  if (argv.empty()) {
    r.err = br::bounded_read_diagnostic(kLabel, br::GhReadError::unrunnable(std::string(kLabel)));
    return r;
  }
  auto done = br::bounded_read(argv[0], {argv.begin() + 1, argv.end()}, cwd.empty() ? std::filesystem::path(".") : cwd,
                               kLabel, limit);
  if (!done) {
    // `status` keeps its default of 1 here, so a run that failed never looks like a success.
    r.err = br::bounded_read_diagnostic(kLabel, done.error());
    return r;
  }
  r.out = br::lossy_text(done->out);
  r.err = br::lossy_text(done->err);
  r.status = WIFEXITED(done->status) ? WEXITSTATUS(done->status) : 1;
  return r;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  return run_command_within(argv, cwd, time_limit(argv));
}

Wake wake_with_text(std::string_view agent, std::string_view text, bool busy, std::string_view sender,
                    const CommandRunner& run) {
  // The fence keeps an agent name or a text that begins with "-" from
  // reading as an option of the mail verb.
  const CommandResult mail = run({"jiv", "agents", "mail", "send", "--from-name", std::string(sender), "--origin",
                                  "scheduler", "--", std::string(agent), std::string(text)},
                                 {});
  const std::string_view line = last_nonblank_line(mail.out);
  if (mail.status == 0 && line.find("delivered (hosted)") != std::string_view::npos) return {true, "mail", {}};
  // The exit code plays no part here: a mail that printed "durable" but exited with 3 still counts
  // as queued. Delivery, in contrast, needs both exit code 0 and its phrase.
  const bool durable = line.find("durable") != std::string_view::npos;
  if (durable && busy) return {false, "durable", {}};
  // The resume verb takes the session before its options; a name that reads
  // as one is not run at all.
  if (agent.starts_with('-'))
    return {false, "resume", "no resume for the agent name \"" + std::string(agent) + "\": it reads as an option"};
  std::vector<std::string> resume{"jiv", "agents", "resume", std::string(agent)};
  if (durable) resume.emplace_back("--message-already-queued");
  resume.emplace_back("--message");
  resume.emplace_back(text);
  const CommandResult resumed = run(resume, {});
  if (resumed.status == 0) return {true, "resume", {}};
  return {false, "resume", resumed.err};
}

}  // namespace jiv::burn_watch
