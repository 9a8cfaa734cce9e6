/*
 * Checks the verb's words, builds the argument list of an `agents mail send`, runs it as a child
 * within the time budget and passes on its output and exit code. `run` drives the steps in that
 * order, and nothing is started unless the whole request parsed. The arm decides how the sender is
 * named, whether the child gets an extra environment setting, and whether a successful output is
 * cut down to a receipt. Failures of the wrapper itself have their own exit codes: 2 for bad
 * words, 127 when the program could not be run and 124 on a timeout.
 */
#include "mail/machine_mail/machine_mail.h"

#include <cstdio>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/identity/identity.h"
#include "registry/self/self_identity.h"

namespace jiv::machine_mail {

namespace {

// Writes by length, so a NUL in the child's output does not cut it short.
void write_all(std::FILE* f, const std::string& bytes) {
  (void)std::fwrite(bytes.data(), 1, bytes.size(), f);
  (void)std::fflush(f);
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// ASCII blanks only and independent of the locale, unlike `blank`, which also trims Unicode ones.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Words are read in pairs, and a value is taken whatever it looks like: `--to --arm` makes `--arm`
// the recipient. A repeated option keeps its last value. Errors in the words come first, then the
// missing parts in the order arm, recipient, body.
Result<Request, std::string> parse_args(const std::vector<std::string>& words) {
  Request r;
  std::optional<std::string> to, body;
  std::optional<Arm> arm;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& w = words[i];
    const bool last = i + 1 >= words.size();
    if (w == "--to") {
      if (last) return Err(std::string("--to needs a recipient"));
      to = words[i + 1];
    } else if (w == "--arm") {
      if (last) return Err(std::string("--arm needs events-push or note-pointer"));
      const std::string& v = words[i + 1];
      if (v == "events-push")
        arm = Arm::events_push;
      else if (v == "note-pointer")
        arm = Arm::note_pointer;
      else
        return Err("unknown arm " + text::debug_quoted(v) + "; expected events-push or note-pointer");
    } else if (w == "--timeout-secs") {
      if (last) return Err(std::string("--timeout-secs needs a number"));
      // The parse rejects `-5` as a bad timeout, while 0 and 121 parse and then fail the range
      // check.
      auto n = text::parse_decimal<uint64_t>(words[i + 1]);
      if (!n) return Err("bad timeout: " + words[i + 1]);
      if (*n < 1 || *n > 120) return Err(std::string("--timeout-secs must be between 1 and 120"));
      r.timeout_secs = *n;
    } else if (w == "--") {
      if (last) return Err(std::string("-- needs a message body"));
      // The body must be a single word at the very end, so an unquoted message of several words is
      // refused rather than cut to its first.
      if (i + 2 < words.size()) return Err(std::string("unexpected arguments after the fenced message body"));
      // The body travels as one argv word; a NUL could not survive that trip.
      if (words[i + 1].find('\0') != std::string::npos)
        return Err(std::string("the fenced message body holds a NUL byte"));
      body = words[i + 1];
      break;
    } else {
      return Err("unknown argument " + text::debug_quoted(w));
    }
  }
  if (!arm) return Err(std::string("--arm is required"));
  if (!to) return Err(std::string("--to is required"));
  // Tests presence, not content: an empty word after the fence is accepted as a body.
  if (!body) return Err(std::string("a fenced message body is required"));
  r.to = *to;
  r.body = *body;
  r.arm = *arm;
  return r;
}

std::optional<std::string> current_session_id() {
  return spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env())
      .session_id;
}

std::vector<std::string> mail_argv(Arm arm, const std::optional<std::string>& session_id, const std::string& to,
                                   const std::string& body) {
  std::vector<std::string> argv = {"agents", "mail", "send"};
  // With no session id, events-push names itself as sender; with one, no name is passed. The
  // scheduler origin is added either way.
  if (arm == Arm::events_push) {
    if (!session_id) argv.insert(argv.end(), {"--from-name", "events-push"});
    argv.insert(argv.end(), {"--origin", "scheduler"});
  } else if (session_id) {
    std::string handle = identity::canonical_handle(*session_id);
    // An id that yields no handle leaves the name out altogether, rather than passing an empty
    // one.
    if (!handle.empty()) argv.insert(argv.end(), {"--from-name", handle});
  } else {
    argv.insert(argv.end(), {"--from-name", "note-pointer"});
  }
  // The fence marks the end of the options, so a recipient or body such as `-m` stays plain text.
  argv.insert(argv.end(), {"--", to, body});
  return argv;
}

// Walks back from the end to the last line that is not blank. For `  jvmail-abc appended
// (durable)\r\n\n  \n` it passes over three blank pieces, drops the `\r`, and returns `durable
// jvmail-abc`.
std::string note_pointer_receipt(std::string_view raw) {
  // The views below point into this string, so it has to live until the result has been copied
  // out.
  const std::string out = text::utf8_lossy(raw);
  std::string_view rest = out, line;
  bool found = false;
  for (;;) {
    auto nl = rest.rfind('\n');
    std::string_view candidate = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
    if (!blank(candidate)) {
      line = candidate;
      found = true;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  if (!found) return {};
  size_t start = 0;
  while (start < line.size() && is_space(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string word(line.substr(start, end - start));
  if (line.find("delivered (hosted)") != std::string_view::npos) return "hosted " + word;
  if (line.find("queued (durable)") != std::string_view::npos ||
      line.find("appended (durable)") != std::string_view::npos)
    return "durable " + word;
  // A line with neither phrase is returned as it stands, leading and trailing spaces included.
  return std::string(line);
}

int run(const std::vector<std::string>& words) {
  auto req = parse_args(words);
  if (!req) {
    std::fprintf(stderr, "machine-mail-send: %s\n", req.error().c_str());
    return 2;
  }
  bounded_cmd::Command cmd(scrape::jiv_bin(), mail_argv(req->arm, current_session_id(), req->to, req->body));
  // Set for the note-pointer child only; an events-push child is started without this override.
  if (req->arm == Arm::note_pointer) cmd.env["_JIV_MACHINE_MAIL_LOCK_TIMEOUT"] = "5";
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), req->timeout_secs);
  if (!ran) {
    std::fprintf(stderr, "machine-mail-send: jiv unavailable: %s\n", ran.error().message().c_str());
    return 127;
  }
  // Returns before anything is relayed, so partial output of a send that ran out of time is not
  // printed.
  if (ran->timed_out) {
    std::fprintf(stderr, "machine-mail-send: timed out after %llus\n",
                 static_cast<unsigned long long>(req->timeout_secs));
    return 124;
  }
  // A failed note-pointer send keeps its full output, so its message is not reduced to a last
  // line.
  if (ran->success() && req->arm == Arm::note_pointer)
    write_all(stdout, note_pointer_receipt(ran->out) + "\n");
  else
    write_all(stdout, ran->out);
  write_all(stderr, ran->err);
  // A child that ended without an exit code, as one killed by a signal does, is reported as 1.
  return ran->exit_code() ? *ran->exit_code() : 1;
}

}  // namespace jiv::machine_mail
