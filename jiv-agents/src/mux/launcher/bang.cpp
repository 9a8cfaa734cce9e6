#include "mux/launcher/bang.h"

#include <cstdio>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mux/journal/journal.h"
#include "mux/launcher/keys.h"
#include "mux/pty/pty.h"
#include "mux/session/session.h"
#include "mux/wire/typed.h"
#include "os/env/env.h"

namespace jiv::client::agent_launcher::bang {

namespace {

namespace fs = std::filesystem;

constexpr size_t kLineChars = 512;
constexpr const char* kNoProject = "no project chosen; pick one on the Project chip";

// The first 512 characters of a line that is valid UTF-8 (the prompt always is).
std::string journal_line(std::string_view line) {
  std::u32string chars = to_chars(line);
  if (chars.size() > kLineChars) chars.resize(kLineChars);
  return to_utf8(chars);
}

Json envelope(std::string_view type, Json data) {
  Json row = Json::object();
  row["ts"] = time_text::rfc3339_seconds(time_text::Clock::now());
  row["type"] = std::string(type);
  row["source"] = "cli";
  row["data"] = std::move(data);
  return row;
}

void emit(const fs::path& journal, const Json& row) {
  if (!mux_journal::append_agents_event(journal, row)) std::fputs("jiv mux: composer_shell emit failed\n", stderr);
}

std::string reply_text(const proto::ServerMsg& m) {
  auto body = proto::encode_msg(m);
  return body ? *body : std::string("an unreadable reply");
}

std::optional<uint64_t> spawned_pane(const proto::ServerMsg& m) {
  if (m.variant != proto::ServerVariant::PaneSpawned) return std::nullopt;
  const proto::Value* v = m.get("pane_id");
  const uint64_t* id = v ? std::get_if<uint64_t>(&v->data) : nullptr;
  return id ? std::optional(*id) : std::nullopt;
}

std::string err_text(const proto::ServerMsg& m) {
  const proto::Value* v = m.get("msg");
  const std::string* s = v ? std::get_if<std::string>(&v->data) : nullptr;
  return s && !s->empty() ? *s : std::string("the server refused the pane");
}

}  // namespace

std::string user_shell() {
  const auto candidates = mux_pty::shell_candidates(env::var("SHELL"));
  if (candidates.empty()) return "/bin/sh";
  return text::utf8_lossy(candidates.front());
}

std::vector<std::string> shell_argv(const std::string& shell, const std::string& line) {
  static constexpr const char* kScript = R"("$0" -lc "$1"; s=$?; printf '\n[exit %s]\n' "$s"; exec "$0" -l)";
  return {"/bin/sh", "-c", kScript, shell, line};
}

Json refused_row(std::string_view session, std::string_view cwd, std::string_view line, std::string_view reason,
                 std::string_view outcome) {
  Json data = Json::object();
  data["mux_session"] = std::string(session);
  data["cwd"] = std::string(cwd);
  data["line"] = journal_line(line);
  data["reason"] = std::string(reason);
  data["outcome"] = std::string(outcome);
  return envelope("composer_shell_refused", std::move(data));
}

Json ran_row(std::string_view session, std::string_view cwd, std::string_view shell, std::string_view line,
             uint64_t pane) {
  Json data = Json::object();
  data["mux_session"] = std::string(session);
  data["cwd"] = std::string(cwd);
  data["shell"] = std::string(shell);
  data["line"] = journal_line(line);
  data["pane"] = pane;
  return envelope("composer_shell_ran", std::move(data));
}

Result<void, std::string> run(LauncherApp& app, const ShellIo& io) {
  if (!app.open) return {};
  Launcher& l = *app.open;
  const fs::path journal = io.journal.empty() ? mux_journal::pane_send_audit_events_path() : io.journal;
  fs::path socket = io.socket;
  if (socket.empty()) {
    auto built = mux_session::socket_path(io.session);
    if (!built) return Err(built.error());
    socket = *built;
  }
  const std::string line(text::trim(l.draft.prompt()));
  if (line.empty()) return {};
  const std::string cwd = l.draft.cwd();
  const uint64_t attempt = l.next_request_id++;
  if (cwd.empty()) {
    emit(journal, refused_row(io.session, cwd, line, kNoProject, "refused"));
    l.phase = Phase::refused(kNoProject, attempt);
    return {};
  }
  const std::string shell = user_shell();
  Json verb_json = Json::object();
  verb_json["PaneRun"] = Json::object({{"cwd", cwd}, {"argv", shell_argv(shell, line)}});
  auto verb = proto::decode_body<proto::ControlVerb>(json_text::compact_dumps(verb_json, false));
  if (!verb) {
    // Only text that is no UTF-8 could fail here, and the prompt never holds any.
    const std::string reason = verb.error().message();
    emit(journal, refused_row(io.session, cwd, line, reason, "refused"));
    l.phase = Phase::refused(reason, attempt);
    return {};
  }
  auto reply = io.roundtrip ? io.roundtrip(socket, io.session, *verb)
                            : mux_session::control_roundtrip_with_timeouts(
                                  socket, io.session, *verb, mux_session::Timeouts{kReplyLimit, kReplyLimit, {}});
  if (!reply) {
    const bool unanswered = reply.error().kind == mux_session::ControlError::Kind::NoReply;
    emit(journal, refused_row(io.session, cwd, line, reply.error().text, unanswered ? "unanswered" : "refused"));
    l.phase = unanswered ? Phase::unknown(reply.error().text, attempt) : Phase::refused(reply.error().text, attempt);
    return {};
  }
  if (reply->variant == proto::ServerVariant::Err) {
    const std::string reason = err_text(*reply);
    emit(journal, refused_row(io.session, cwd, line, reason, "refused"));
    l.phase = Phase::refused(reason, attempt);
    return {};
  }
  const auto pane = spawned_pane(*reply);
  if (!pane) {
    emit(journal, refused_row(io.session, cwd, line, reply_text(*reply), "refused"));
    l.phase = Phase::refused("the pane never started: unexpected server reply", attempt);
    return {};
  }
  emit(journal, ran_row(io.session, cwd, shell, line, *pane));
  l.draft.text.prompt.clear();
  l.draft.text.cursor = 0;
  l.draft.bump();
  l.shell_mode = false;
  close(app);
  if (io.redraw)
    if (auto sent = io.redraw(*pane); !sent) return Err("focus send failed: " + sent.error());
  return {};
}

}  // namespace jiv::client::agent_launcher::bang
