/*
 * Turns the operator's `inbox law`, `inbox decisions` and `inbox decide` words into one JSON
 * request and hands it to a worker process, whose exit status becomes the return value. The
 * classify functions recognise a command and cut off its leading words; the run functions take
 * such a tail, settle the request and pass it to law_exec. Statuses made here are 2 for bad usage
 * or unreadable input, and 3 when the worker cannot be found, started, fed or waited for.
 */
#include "front/door/law_cli.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "front/door/forwards.h"
#include "mux/admission/spawn.h"
#include "mux/settings/companions.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::front::door::law_cli {

namespace {

std::string quoted(const std::string& s) { return json_text::Json(s).dump(); }

// Both spellings count, `--decision-file=-` and `--decision-file -`; a last `--decision-file` with
// no word after it does not match.
bool names_stdin_file(std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const auto eq = w.find('=');
    if (eq != std::string::npos && w.substr(0, eq) == "--decision-file" && w.substr(eq + 1) == "-") return true;
    if (w == "--decision-file" && i + 1 < words.size() && words[i + 1] == "-") return true;
  }
  return false;
}

bool is_help(const std::string& w) { return w == "-h" || w == "--help"; }

}  // namespace

std::optional<std::vector<std::string>> classify_inbox_law(std::span<const std::string> args) {
  if (args.size() < 3 || args[0] != "inbox" || args[1] != "law") return std::nullopt;
  const std::string& v = args[2];
  if (v != "set" && v != "stage" && v != "match" && v != "retract" && v != "history") return std::nullopt;
  return std::vector<std::string>(args.begin() + 2, args.end());
}

std::optional<std::vector<std::string>> classify_inbox_decisions(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != "inbox" || args[1] != "decisions") return std::nullopt;
  // "decisions" stays as the first word and run_decisions drops it; the decide tail below starts
  // one word later.
  return std::vector<std::string>(args.begin() + 1, args.end());
}

std::optional<std::vector<std::string>> classify_inbox_decide(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != "inbox" || args[1] != "decide") return std::nullopt;
  return std::vector<std::string>(args.begin() + 2, args.end());
}

std::string request(const std::string& mode, std::span<const std::string> words,
                    const std::optional<std::string>& stdin_text) {
  std::string out = "{\"mode\":" + quoted(mode) + ",\"argv\":[";
  // The comma follows this flag and not the index, because the first word may be skipped: an
  // invalid word and then `a` gives `["a"]`.
  bool first = true;
  for (const auto& w : words) {
    if (!text::valid_utf8(w)) continue;
    out += (first ? "" : ",") + quoted(w);
    first = false;
  }
  out += "]";
  // An empty text still writes `"stdin":""`; only an absent one leaves the member out.
  if (stdin_text) out += ",\"stdin\":" + quoted(text::utf8_lossy(*stdin_text));
  return out + "}";
}

int run(std::span<const std::string> tail) {
  // Help is looked for at every position before the verb is judged, so `set x --help` prints the
  // usage and starts no worker.
  for (const auto& w : tail)
    if (is_help(w)) {
      std::printf("%s\n", kUsage);
      return 0;
    }
  if (tail.empty()) {
    std::fprintf(stderr, "error: expected a subcommand (set | stage | match | retract | history)\n");
    return 2;
  }
  const std::string& verb = tail[0];
  const auto rest = tail.subspan(1);
  if (verb == "set") {
    std::string in;
    // Standard input is read only when the words name it, so a plain `set` does not wait for input
    // and sends an empty `stdin`.
    if (names_stdin_file(rest)) {
      // A failed read is not reported: the request carries what was read.
      if (auto got = safe_read::read_request("could not read")) in = *got;
    }
    return law_exec(request("record", rest, in), true);
  }
  if (verb == "stage" || verb == "match") {
    // These verbs forward the caller's JSON unchanged, so the UTF-8 check that request() makes for
    // words has to happen here.
    auto got = safe_read::read_request("could not read");
    if (!got || !text::valid_utf8(*got)) {
      std::fprintf(stderr, "jiv inbox law %s: could not read the request from stdin\n", verb.c_str());
      return 2;
    }
    return law_exec(*got, true);
  }
  if (verb == "history") return law_exec(request("history", rest), true);
  if (verb == "retract") return law_exec(request("retract", rest), false);
  std::fprintf(stderr, "error: expected a subcommand (set | stage | match | retract | history)\n");
  return 2;
}

int run_decisions(std::span<const std::string> tail) {
  // subspan(1) on an empty span is undefined, hence the test for an empty tail.
  return law_exec(request("decisions", tail.empty() ? tail : tail.subspan(1)), true);
}

int run_decide(std::span<const std::string> tail) { return law_exec(request("decide", tail), false); }

int law_exec(const std::string& req, bool by_stdin) {
  auto worker = mux_config::worker_binary();
  if (!worker) {
    std::fprintf(stderr,
                 "jiv inbox law: refused: the jiv-agents-worker binary is unavailable (set JIV_AGENTS_WORKER, or "
                 "install the worker beside jiv).\n");
    return 3;
  }
  process_admission::Command cmd{worker->string(), {}, by_stdin};
  if (by_stdin)
    cmd.args = {"--law-exec"};
  else
    cmd.args = {"--law-exec-arg", req};
  auto child = process_admission::std_spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "jiv inbox law: refused: cannot spawn the law worker: %s\n", child.error().text.c_str());
    return 3;
  }
  if (by_stdin) {
    // A worker that stops reading must not end jiv with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // A missing pipe is treated as a broken one, so both take the failure path below.
    const int err = child->stdin_fd < 0 ? EPIPE : atomic_file::write_all(child->stdin_fd, req);
    // The kill comes before the wait, which could otherwise block on a worker that is still
    // running; the wait then reaps it.
    if (err != 0) {
      ::kill(child->pid, SIGKILL);
      (void)process_admission::wait_child(*child);
      std::fprintf(stderr, "jiv inbox law: refused: could not send the law request\n");
      return 3;
    }
  }
  auto status = process_admission::wait_child(*child);
  if (!status) {
    std::fprintf(stderr, "jiv inbox law: refused: %s\n", status.error().text.c_str());
    return 3;
  }
  return exit_status(*status);
}

}  // namespace jiv::front::door::law_cli
