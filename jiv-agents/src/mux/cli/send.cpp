// The envelope renderer child of an enveloped send, the submit of a typed send
// and the record of a review command it typed: all run in the command's own
// process, bounded in time.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/text/text.h"
#include "mux/agents/review_invocation.h"
#include "mux/admission/spawn.h"
#include "mux/cli/dispatch.h"
#include "mux/cli/render.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/verbs.h"
#include "os/env/env.h"

namespace jiv::mux_cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

void write_all_ignoring_errors(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<std::string, std::string> jiv_program() {
  if (auto bin = env::nonempty("JIV_BIN")) return *bin;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Err(std::string(std::strerror(errno)));
  return std::string(buf, static_cast<std::size_t>(n));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::string, std::string> prepare_pane_bytes(std::string_view session, uint64_t pane,
                                                    const std::optional<std::string>& style_exception,
                                                    std::string_view payload, std::chrono::milliseconds deadline) {
  auto program = jiv_program();
  if (!program) return Err("cannot locate the jiv binary to render the envelope: " + program.error());
  process_admission::Command cmd;
  cmd.program = *program;
  cmd.args = {"agents", "mail", "pane-prepare", "--session-id", std::string(session), "--pane", std::to_string(pane)};
  if (style_exception && !text::trim(*style_exception).empty()) {
    cmd.args.push_back("--style-exception");
    cmd.args.push_back(*style_exception);
  }
  cmd.pipe_stdin = true;
  // A renderer that exits without reading all of its input must not end the send by SIGPIPE.
  ignore_sigpipe();
  // The child inherits this process's environment; these two are what it is told.
  ::setenv("JIV_BIN", program->c_str(), 1);
  ::setenv("JIV_MAIL_FENCE", "1", 1);
  auto started = process_admission::start_unrecorded(cmd, true);
  if (!started)
    return Err("envelope renderer (" + *program + ") could not start: " + started.error().message() +
               ". Refusing to type an unattributed payload; pass --raw for a genuine keystroke.");
  auto& child = *started;
  if (child.out_r < 0) return Err(std::string("envelope renderer stdout unavailable"));
  if (child.err_r < 0) return Err(std::string("envelope renderer stderr unavailable"));
  std::thread writer;
  if (child.stdin_w >= 0)
    writer = std::thread([fd = child.stdin_w, bytes = std::string(payload)] {
      write_all_ignoring_errors(fd, bytes);
      ::close(fd);
    });
  // The readers own what they collect: after a failed wait they are left to end
  // on their own, when the child closes its pipes.
  struct Collected {
    std::string out, err;
  };
  auto got = std::make_shared<Collected>();
  std::thread out_reader([got, fd = child.out_r] { got->out = read_all(fd); });
  std::thread err_reader([got, fd = child.err_r] { got->err = read_all(fd); });
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  bool exited = false, timed_out = false;
  int wait_errno = 0;
  for (;;) {
    const pid_t reaped = ::waitpid(child.pid, &status, WNOHANG);
    if (reaped == child.pid) {
      exited = true;
      break;
    }
    if (reaped < 0 && errno != EINTR) {
      wait_errno = errno;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      timed_out = true;
      ::kill(child.pid, SIGKILL);
      (void)::waitpid(child.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  if (!exited && !timed_out) {
    out_reader.detach();
    err_reader.detach();
    if (writer.joinable()) writer.detach();
    return Err("envelope renderer wait failed: " + std::string(std::strerror(wait_errno)));
  }
  // The child is gone, so its pipes reach end of file and both readers end.
  out_reader.join();
  err_reader.join();
  close_fd(child.out_r);
  close_fd(child.err_r);
  if (writer.joinable()) writer.join();
  const std::string& out = got->out;
  const std::string& err = got->err;
  if (timed_out)
    return Err("envelope renderer did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
               "s; refusing to type an unattributed payload (pass --raw for a genuine keystroke)");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  std::string reason(text::trim(text::utf8_lossy(err)));
  if (reason.empty())
    reason = WIFEXITED(status) ? "renderer exited exit status: " + std::to_string(WEXITSTATUS(status))
                               : "renderer exited signal: " + std::to_string(WTERMSIG(status));
  return Err(reason + " (pass --raw to type keystrokes instead)");
}

namespace {

// One exchange of a submit: a refusal keeps its server code when it is one a
// caller acts on (14 identity mismatch, 16 do-not-disturb).
struct SubmitError {
  enum class Kind { failed, refused, no_reply } kind = Kind::failed;
  uint64_t code = 0;
  std::string text;
};

Result<proto::ServerMsg, SubmitError> exchange(const fs::path& socket, std::string_view session,
                                               const proto::ControlVerb& verb) {
  auto r = control_roundtrip_with_timeouts(socket, session, verb, standard_timeouts());
  if (!r)
    return Err(SubmitError{
        r.error().kind == ControlError::Kind::NoReply ? SubmitError::Kind::no_reply : SubmitError::Kind::failed, 0,
        r.error().text});
  return std::move(*r);
}

std::string err_msg(const proto::ServerMsg& m) {
  const auto* v = m.get("msg");
  const auto* s = v ? std::get_if<std::string>(&v->data) : nullptr;
  return s ? *s : std::string();
}

uint64_t err_code(const proto::ServerMsg& m) {
  const auto* v = m.get("code");
  const auto* n = v ? std::get_if<uint64_t>(&v->data) : nullptr;
  return n ? *n : 0;
}

std::string unexpected(std::string_view what, const proto::ServerMsg& m) {
  const auto r = render_reply(m, {});
  std::string shown(r.err);
  const std::string_view lead = "jiv mux: unexpected server reply: ";
  if (shown.starts_with(lead)) shown.erase(0, lead.size());
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return std::string(what) + shown;
}

Result<void, SubmitError> send_pane_bytes(const fs::path& socket, std::string_view session, uint64_t pane,
                                          std::string_view bytes, bool guarded,
                                          const std::optional<std::string>& expected) {
  proto::Value exp;
  if (expected) exp = *expected;
  const proto::ControlVerb verb{
      proto::ControlVariant::PaneSend,
      {uint64_t{pane}, proto::Bytes(bytes.begin(), bytes.end()), guarded, std::move(exp), false}};
  JIV_ASSIGN_OR_RETURN(auto reply, exchange(socket, session, verb));
  if (reply.variant == proto::ServerVariant::Ok) return {};
  if (reply.variant == proto::ServerVariant::Err) {
    const uint64_t code = err_code(reply);
    if (code == 14 || code == 16) return Err(SubmitError{SubmitError::Kind::refused, code, err_msg(reply)});
    return Err(SubmitError{SubmitError::Kind::failed, 0, err_msg(reply)});
  }
  return Err(
      SubmitError{SubmitError::Kind::failed, 0, unexpected("unexpected pane send reply while submitting: ", reply)});
}

Result<std::string, SubmitError> pane_text(const fs::path& socket, std::string_view session, uint64_t pane) {
  auto verb = verb_from_json("{\"PaneRead\":{\"pane\":" + std::to_string(pane) + ",\"lines\":null,\"block\":null}}");
  if (!verb) return Err(SubmitError{SubmitError::Kind::failed, 0, verb.error()});
  JIV_ASSIGN_OR_RETURN(auto reply, exchange(socket, session, *verb));
  if (reply.variant == proto::ServerVariant::PaneText) {
    const auto* v = reply.get("text");
    const auto* s = v ? std::get_if<std::string>(&v->data) : nullptr;
    return s ? *s : std::string();
  }
  if (reply.variant == proto::ServerVariant::Err) return Err(SubmitError{SubmitError::Kind::failed, 0, err_msg(reply)});
  return Err(SubmitError{SubmitError::Kind::failed, 0,
                         unexpected("unexpected pane read reply while confirming submit: ", reply)});
}

int refusal_code(const SubmitError& e, int otherwise) {
  if (e.kind == SubmitError::Kind::refused) return e.code == 14 ? 23 : e.code == 16 ? 25 : otherwise;
  return otherwise;
}

}  // namespace

int submit_pane(const fs::path& socket, std::string_view session, uint64_t pane, std::string_view bytes, bool guarded,
                const std::optional<std::string>& expected_identity, bool json) {
  if (auto sent = send_pane_bytes(socket, session, pane, bytes, guarded, expected_identity); !sent) {
    std::fprintf(stderr, "jiv mux pane: %s\n", sent.error().text.c_str());
    if (sent.error().kind == SubmitError::Kind::no_reply) return 20;
    return refusal_code(sent.error(), 1);
  }
  std::this_thread::sleep_for(800ms);
  const auto baseline = pane_text(socket, session, pane);
  if (auto enter = send_pane_bytes(socket, session, pane, "\r", false, expected_identity); !enter) {
    std::fprintf(stderr, "jiv mux pane: text delivered, submission unconfirmed: %s\n", enter.error().text.c_str());
    return refusal_code(enter.error(), 22);
  }
  for (int poll = 1; poll <= 40; ++poll) {
    const auto now = pane_text(socket, session, pane);
    // The screen as read is compared, trailing blanks and all; a blank screen is no answer.
    if (baseline && now && !text::trim(*now).empty() && *now != *baseline) {
      if (!json) std::printf("submitted\n");
      return print_reply(proto::ServerMsg{proto::ServerVariant::Ok, {}}, RenderOptions{json, false, std::nullopt});
    }
    std::this_thread::sleep_for(250ms);
    if (poll % 8 == 0) (void)send_pane_bytes(socket, session, pane, "\r", false, expected_identity);
  }
  std::fprintf(stderr, "jiv mux pane: text delivered, submission unconfirmed\n");
  return 22;
}

void record_review(std::string_view session, const mux_agents::review_invocation::ReviewCommand& review, bool submit,
                   int code) {
  std::string_view receipt = "text delivery failed";
  if (submit && code == 0) receipt = "submitted";
  if (submit && code == 22) receipt = "text delivered, submission unconfirmed";
  if (!submit && code == 0) receipt = "text delivered, no submit requested";
  mux_agents::review_invocation::append_review_invocation(session, review, submit, submit && code == 0, receipt);
}

}  // namespace jiv::mux_cli
