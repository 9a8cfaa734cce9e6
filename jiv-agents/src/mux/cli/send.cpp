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
#include "mux/cli/dispatch.h"
#include "mux/cli/render.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/verbs.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::mux_cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long the renderer's pipes may stay open once it has exited.
constexpr auto kRendererLinger = 500ms;

Result<std::string, std::string> jiv_program() {
  if (auto bin = env::nonempty("JIV_BIN")) return *bin;
  std::error_code ec;
  auto exe = census::own_executable(ec);
  if (ec) return Err(ec.message());
  return exe.string();
}

}  // namespace

Result<std::string, std::string> prepare_pane_bytes(std::string_view session, uint64_t pane,
                                                    const std::optional<std::string>& style_exception,
                                                    std::string_view payload, std::chrono::milliseconds deadline) {
  auto program = jiv_program();
  if (!program) return Err("cannot locate the jiv binary to render the envelope: " + program.error());
  bounded_cmd::Command cmd(*program,
                           {"agents", "mail", "pane-prepare", "--session-id", std::string(session), "--pane",
                            std::to_string(pane)});
  if (style_exception && !text::trim(*style_exception).empty()) {
    cmd.args.push_back("--style-exception");
    cmd.args.push_back(*style_exception);
  }
  // The child inherits this process's environment; these two are what it is told.
  cmd.env["JIV_BIN"] = *program;
  cmd.env["JIV_MAIL_FENCE"] = "1";
  // The runner kills the renderer's whole group at the deadline, and a process it
  // left holding the pipes once it has exited, so the send never waits on either.
  cmd.linger_after_exit = kRendererLinger;
  auto ran = bounded_cmd::output_until_stdin(std::move(cmd), std::chrono::steady_clock::now() + deadline, payload);
  if (!ran)
    return Err("envelope renderer (" + *program + ") could not start: " + ran.error().text +
               ". Refusing to type an unattributed payload; pass --raw for a genuine keystroke.");
  if (ran->timed_out)
    return Err("envelope renderer did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
               "s; refusing to type an unattributed payload (pass --raw for a genuine keystroke)");
  if (ran->success()) return std::move(ran->out);
  std::string reason(text::trim(text::utf8_lossy(ran->err)));
  if (reason.empty())
    reason = ran->exit_code() ? "renderer exited exit status: " + std::to_string(*ran->exit_code())
                              : "renderer exited signal: " + std::to_string(ran->signal().value_or(0));
  return Err(reason + " (pass --raw to type keystrokes instead)");
}

namespace {

Result<proto::ServerMsg, SubmitError> exchange(const fs::path& socket, std::string_view session,
                                               const proto::ControlVerb& verb) {
  auto r = control_roundtrip_with_timeouts(socket, session, verb, standard_timeouts());
  if (!r)
    return Err(SubmitError{
        r.error().kind == ControlError::Kind::NoReply ? SubmitError::Kind::no_reply : SubmitError::Kind::failed, 0,
        r.error().text});
  return std::move(*r);
}

std::string unexpected(std::string_view what, const proto::ServerMsg& m) {
  const auto r = render_reply(m, {});
  std::string shown(r.err);
  const std::string_view lead = "jiv mux: unexpected server reply: ";
  if (shown.starts_with(lead)) shown.erase(0, lead.size());
  while (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return std::string(what) + shown;
}

}  // namespace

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

namespace {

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
