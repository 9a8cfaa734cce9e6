/*
 * Carries one parsed pane command to a mux server and prints the answer. `dispatch` turns a send
 * into its control verb directly from prepared bytes, and the other commands through JSON text
 * that is parsed back into a verb. Payload errors end the call before any connection is tried. A
 * send with submit leaves early through `submit_pane`; the rest share one connection, one exchange
 * and one rendered reply. Audit and review records wait for the exit code, because they store it.
 */
#include "mux/cli/dispatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>

#include "base/text/text.h"
#include "mux/agents/review_invocation.h"
#include "mux/cli/render.h"
#include "mux/cli/server_axis.h"
#include "mux/cli/verbs.h"
#include "mux/client/connect.h"
#include "mux/journal/journal.h"
#include "mux/session/claim.h"

namespace jiv::mux_cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The sum is tested by subtraction, since adding first could already wrap. With b = 2000, an a
  // within 1999 of the maximum yields the maximum.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// An absent value becomes a bare JSON null, distinct from the quoted empty string that an empty
// value gives.
std::string opt_json(const std::optional<std::string>& s) { return s ? quoted_json(*s) : "null"; }
std::string opt_json(const std::optional<uint64_t>& n) { return n ? std::to_string(*n) : "null"; }

// The control verb of a command; the send is built apart, its bytes typed as they are.
std::string verb_json(const PaneCmd& cmd) {
  // The branches are chosen by type at compile time. `dispatch` builds sends with `send_verb`, so
  // the empty string of the last branch does not reach the parser from there.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, LsCmd>) {
          return R"("PaneLs")";
        } else if constexpr (std::is_same_v<T, ReadCmd>) {
          std::string block = "null";
          if (c.block) {
            // The default has to be cleared before appending, or the selector would follow the
            // word null.
            block.clear();
            proto::append(block, *c.block);
          }
          return "{\"PaneRead\":{\"pane\":" + std::to_string(c.pane) +
                 ",\"lines\":" + (c.lines ? std::to_string(*c.lines) : "null") + ",\"block\":" + block + "}}";
        } else if constexpr (std::is_same_v<T, SplitCmd>) {
          // The wire field is the opposite of the command's: focus true is sent as no_focus false.
          return "{\"PaneSplit\":{\"pane\":" + std::to_string(c.pane) + ",\"direction\":" + dir_json(c.direction) +
                 ",\"no_focus\":" + (c.focus ? "false" : "true") + "}}";
        } else if constexpr (std::is_same_v<T, BreakCmd>) {
          return "{\"PaneBreak\":{\"pane\":" + std::to_string(c.pane) + ",\"name\":" + opt_json(c.name) + "}}";
        } else if constexpr (std::is_same_v<T, FocusCmd>) {
          return "{\"PaneFocus\":{\"pane\":" + std::to_string(c.target.pane.pane) + "}}";
        } else if constexpr (std::is_same_v<T, RunCmd>) {
          std::string argv = "[";
          for (std::size_t i = 0; i < c.argv.size(); ++i) argv += (i ? "," : "") + quoted_json(c.argv[i]);
          argv += "]";
          // Columns and rows come from one optional pair, so they are both numbers or both null.
          const auto cols = c.size ? std::optional<uint64_t>(c.size->first) : std::nullopt;
          const auto rows = c.size ? std::optional<uint64_t>(c.size->second) : std::nullopt;
          return "{\"PaneRun\":{\"cwd\":" + opt_json(c.cwd) + ",\"argv\":" + argv + ",\"cols\":" + opt_json(cols) +
                 ",\"rows\":" + opt_json(rows) + ",\"claim\":" + (c.claim ? "true" : "false") +
                 ",\"placement\":" + proto::records::to_text(c.placement) + ",\"worker\":" + opt_json(c.worker) + "}}";
        } else if constexpr (std::is_same_v<T, WaitCmd>) {
          return "{\"PaneWait\":{\"pane\":" + std::to_string(c.pane) + ",\"quiet_ms\":" + opt_json(c.quiet_ms) +
                 ",\"pattern\":" + opt_json(c.pattern) + ",\"timeout_ms\":" + std::to_string(c.timeout_ms) +
                 ",\"command_done\":" + (c.command_done ? "true" : "false") + "}}";
        } else if constexpr (std::is_same_v<T, KillCmd>) {
          // The hand-off key is left out altogether when unset, unlike the optional fields of the
          // other verbs, which are sent as null.
          return "{\"PaneKill\":{\"pane\":" + std::to_string(c.pane) +
                 (c.hand_off_to ? ",\"hand_off_to\":" + quoted_json(*c.hand_off_to) : std::string()) + "}}";
        } else if constexpr (std::is_same_v<T, ClaimCmd>) {
          return "{\"PaneClaim\":{\"pane\":" + std::to_string(c.pane) +
                 ",\"holder_pid\":" + std::to_string(c.holder_pid) + "}}";
        } else if constexpr (std::is_same_v<T, ReleaseCmd>) {
          return "{\"PaneRelease\":{\"pane\":" + std::to_string(c.pane) + "}}";
        } else {
          return std::string();
        }
      },
      cmd);
}

proto::ControlVerb send_verb(const SendCmd& s, std::string_view payload) {
  proto::Value expected;
  if (s.jiv_id) expected = *s.jiv_id;
  // The arguments are positional: pane, bytes, guard, expected identity, hold pass. Reordering
  // them changes the message without changing its variant.
  return proto::ControlVerb{
      proto::ControlVariant::PaneSend,
      {uint64_t{s.pane}, proto::Bytes(payload.begin(), payload.end()), s.guarded, std::move(expected), s.hold_pass}};
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  // The error-code form matters because the current directory may have been deleted; the other
  // form would throw.
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

// What a send types, made ready before any connection: read, capped or wrapped.
struct Prepared {
  std::string payload;
  std::optional<mux_journal::PaneSendAudit> audit;
};

std::optional<mux_journal::PaneSendAudit> audit_for(const SendCmd& s, std::string_view payload) {
  // Control keys alone yield no audit, so callers must test the result before emitting it.
  if (mux_journal::pane_send_is_control_only(payload)) return std::nullopt;
  return mux_journal::PaneSendAudit::make(s.pane, s.jiv_id, payload, s.submit, s.source,
                                          s.raw ? mux_journal::SendForm::Raw : mux_journal::SendForm::Enveloped);
}

// An error here is already an exit code. Its message has been printed, and the caller just returns
// it.
Result<Prepared, int> prepare_send(const std::string& session, const SendCmd& s) {
  std::string text;
  if (s.text) {
    text = *s.text;
  } else {
    // Without a text argument, stdin is read to its end. These iterators keep blanks and newlines,
    // which formatted input would skip.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      std::fprintf(stderr, "jiv mux pane: reading stdin: %s\n", std::strerror(errno));
      return Err(1);
    }
  }
  auto refuse = [&](const std::string& why) -> Result<Prepared, int> {
    // A refused send is on record too, with what was to be typed.
    if (auto a = audit_for(s, text)) a->emit(session, 1);
    std::fprintf(stderr, "jiv mux pane send: %s\n", why.c_str());
    return Err(1);
  };
  Prepared p;
  if (s.raw) {
    // Exactly 8192 bytes still passes. The check covers raw text only; other text goes to the
    // renderer, which may refuse it with its own reason.
    if (text.size() > kRawPayloadCap)
      return refuse("payload is " + std::to_string(text.size()) + " bytes (cap " + std::to_string(kRawPayloadCap) +
                    "); it would be typed into the pane with no envelope and no gates. Put the prose in a node or doc "
                    "and send a short enveloped pointer.");
    p.payload = std::move(text);
  } else {
    auto wrapped = prepare_pane_bytes(session, s.pane, s.style_exception, text);
    if (!wrapped) return refuse(wrapped.error());
    p.payload = std::move(*wrapped);
  }
  // Taken from the final payload, because a raw `text` has been moved from by now, and for an
  // enveloped send the wrapped bytes are what gets typed.
  p.audit = audit_for(s, p.payload);
  return p;
}

}  // namespace

std::string run_cwd(const std::optional<std::string>& cwd, const std::optional<fs::path>& current) {
  if (!current) return cwd.value_or("");
  if (cwd && fs::path(*cwd).is_absolute()) return *cwd;
  const fs::path p = cwd ? *current / *cwd : *current;
  // The path is about to be written into JSON, so bytes that are not valid UTF-8 are replaced. An
  // absolute directory from the user returns earlier, unchanged.
  return text::utf8_lossy(p.string());
}

int dispatch(const std::string& session, const fs::path& socket, bool json, PaneCmd cmd) {
  std::optional<mux_journal::PaneSendAudit> audit;
  std::optional<mux_agents::review_invocation::ReviewCommand> review;
  std::optional<proto::ControlVerb> verb;
  Timeouts timeouts = standard_timeouts();
  RenderOptions render{json, false, std::nullopt};
  // Resolved here because a relative directory means the caller's, and it must be in place before
  // `verb_json` reads it.
  if (auto* run = std::get_if<RunCmd>(&cmd)) run->cwd = run_cwd(run->cwd, current_dir());
  if (const auto* s = std::get_if<SendCmd>(&cmd)) {
    auto prepared = prepare_send(session, *s);
    if (!prepared) return prepared.error();
    // Only keystrokes typed as they are can be a slash command; an envelope never is.
    if (s->raw) review = mux_agents::review_invocation::review_invocation_command(prepared->payload);
    // A submit makes its own exchanges and already yields an exit code, so both records are
    // written here and the single-verb path is skipped.
    if (s->submit) {
      const int code = submit_pane(socket, session, s->pane, prepared->payload, s->guarded, s->jiv_id, json);
      if (prepared->audit) prepared->audit->emit(session, code);
      if (review) record_review(session, *review, true, code);
      return code;
    }
    audit = std::move(prepared->audit);
    verb = send_verb(*s, prepared->payload);
  } else {
    auto v = verb_from_json(verb_json(cmd));
    if (!v) {
      std::fprintf(stderr, "jiv mux pane: %s\n", v.error().c_str());
      return 1;
    }
    verb = std::move(*v);
  }
  if (const auto* w = std::get_if<WaitCmd>(&cmd)) {
    // A huge --timeout must wait long, not wrap round to no wait at all.
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(
        saturating_add(w->timeout_ms, 2000), static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2))));
    // The client waits two seconds longer than the server was asked to, leaving time for the
    // server's own timeout reply: 30000 ms becomes 32000. The cap at half the signed maximum keeps
    // the cast from turning negative.
    timeouts = Timeouts{limit, limit, {}};
    render.command_done_requested = w->command_done;
  }
  // The list request carries no filter, so the choice by id is made while rendering.
  if (const auto* ls = std::get_if<LsCmd>(&cmd)) render.pane_filter = ls->jiv_id;

  int fd = -1;
  // Running a command may start the server it needs. The other verbs act on what already exists,
  // so they only connect, within two seconds.
  if (std::holds_alternative<RunCmd>(cmd)) {
    auto conn = mux_client::connect_or_spawn(socket, false);
    if (!conn) {
      std::fprintf(stderr, "jiv mux pane: %s\n", conn.error().c_str());
      return 1;
    }
    fd = conn->release();
  } else {
    auto conn = mux_session::connect_unix_timeout(socket, 2s);
    if (!conn) {
      const int err = conn.error().code.value();
      // ENOENT means there is no socket file, ECONNREFUSED one with nobody listening. Both count
      // as an empty list and exit 0; other errors are still failures.
      if (std::holds_alternative<LsCmd>(cmd) && (err == ENOENT || err == ECONNREFUSED)) {
        // No server for the session: it has no panes.
        if (json) std::printf("[]\n");
        return 0;
      }
      std::fprintf(stderr, "jiv mux pane: cannot reach session %s: %s\n", text::debug_quoted(session).c_str(),
                   conn.error().text.c_str());
      // A send that never reached a server is recorded too, with exit code 1.
      if (audit) audit->emit(session, 1);
      return 1;
    }
    fd = *conn;
  }
  int code = 0;
  auto reply = send_control(fd, *verb, timeouts, session);
  if (!reply) {
    std::fprintf(stderr, "jiv mux pane: %s\n", reply.error().text.c_str());
    // No reply has its own code, 20, because the server may have acted on the message before
    // falling silent. Repeating a send could then type it twice.
    code = reply.error().kind == ControlError::Kind::NoReply ? 20 : 1;
  } else {
    code = print_reply(*reply, render);
  }
  if (audit) audit->emit(session, code);
  // After the outcome, so the evidence probes never hold the keystrokes back.
  if (review) record_review(session, *review, false, code);
  return code;
}

}  // namespace jiv::mux_cli
