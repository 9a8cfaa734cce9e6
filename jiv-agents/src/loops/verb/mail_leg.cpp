/*
 * Holds a session's incoming mail around a pause by running mail commands as child processes and
 * folding each ending into a state and a detail text. Both hold runners go through
 * run_mail_command, so the time bound and the reading of exit codes sit in one place. A pause asks
 * for the hold's status first, then arms, lengthens or leaves the hold by what that text says.
 * Nothing is remembered here between calls: the caller brings its own session id and that of the
 * earlier pause.
 */
#include "loops/verb/mail_leg.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "registry/identity/identity.h"

namespace jiv::loops_verb {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFailureChars = 200;

// Child output reaches the answer as text: invalid bytes are replaced, and a
// failure's reason is cut by characters, never inside one.
std::string decoded_trimmed(const std::string& bytes) {
  // Decoding comes before trimming because the Unicode blanks are found in decoded text, not in
  // raw bytes.
  return std::string(text::trim(text::utf8_lossy(bytes), text::Blanks::Unicode));
}

std::string cut(const std::string& s) { return std::string(text::first_code_points(s, kFailureChars)); }

// A lookup error and an empty path both mean unknown, and callers then fall back to a bare program
// name.
std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path p = census::own_executable(ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

// The hold program a test or the operator points both argument forms at.
std::optional<std::string> mail_bin_override() { return env::operator_switch("JIV_LOOPS_MAIL_BIN"); }

// Parses "+digits" or "digits" as an unsigned number.
std::optional<std::uint64_t> decimal(std::string_view s) {
  // std::from_chars does not accept a leading plus, so it is removed first; a lone "+" becomes
  // empty and is refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits too large for 64 bits, such as 20 nines, end here as no number instead of a wrapped
  // one.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The minutes an extension must hold for: at least the pause's, or the time the
// status line says is left on the hold.
std::uint64_t extended_minutes(std::uint64_t minutes, const std::string& status) {
  // The last marker counts if the text has several. With minutes 1 and "lifts in ~90s", the word
  // "~90s" loses its tilde and unit, 90 seconds round up to 2 minutes, and 2 is returned. Text
  // that does not fit this form yields the pause's own minutes.
  const std::string marker = "lifts in ";
  auto at = status.rfind(marker);
  if (at == std::string::npos) return minutes;
  auto words = text::unicode_words(std::string_view(status).substr(at + marker.size()));
  if (words.empty()) return minutes;
  std::string_view w = words.front();
  if (!w.empty() && w.front() == '~') w.remove_prefix(1);
  // A word that was just "~" is empty by now, and back() on an empty view is undefined.
  if (w.empty()) return minutes;
  const char unit = w.back();
  w.remove_suffix(1);
  auto n = decimal(w);
  if (!n) return minutes;
  if (unit == 's') return std::max(minutes, *n / 60 + (*n % 60 != 0 ? 1 : 0));
  if (unit == 'm') return std::max(minutes, *n);
  return minutes;
}

// Leaves armed false and session empty even for Done, since a finished command may have been a
// mere status query; arm_mail fills both in.
MailLeg from_result(const MailCommandResult& r) {
  switch (r.kind) {
    case MailCommandResult::Kind::NoIdentity:
      return {"skipped", no_identity_detail(r.text), false, std::nullopt};
    case MailCommandResult::Kind::Failed:
      return {"failed", r.text, false, std::nullopt};
    case MailCommandResult::Kind::Done:
      break;
  }
  return {"armed", r.text, false, std::nullopt};
}

}  // namespace

std::string jiv_cli_binary() {
  if (auto self = running_program()) {
    // The error-code form makes a missing neighbour an ordinary false instead of an exception.
    std::error_code ec;
    fs::path beside = self->parent_path() / "jiv";
    if (fs::is_regular_file(beside, ec)) return beside.string();
  }
  return "jiv";
}

MailCommandResult run_mail_command(bounded_cmd::Command cmd) {
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kMailCommandSecs);
  if (!out) return {MailCommandResult::Kind::Failed, cut(decoded_trimmed(out.error().message()))};
  auto code = out->exit_code();
  if (code == 0) return {MailCommandResult::Kind::Done, decoded_trimmed(out->out)};
  // Exit code 3 is the command's way of saying the caller has no session identity. The text stays
  // uncut here; no_identity_detail shortens it.
  if (code == 3) return {MailCommandResult::Kind::NoIdentity, decoded_trimmed(out->err)};
  return {MailCommandResult::Kind::Failed, cut(decoded_trimmed(out->err))};
}

MailCommandResult run_mail_hold(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"agents", "mail", "hold"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_mail_command(bounded_cmd::Command(mail_bin_override().value_or(jiv_cli_binary()), std::move(args)));
}

// The fallback is the running executable itself, not the `jiv` beside it, because this argument
// form starts at `mail-hold` without the `agents` prefix. The override still comes first.
MailCommandResult run_mail_hold_for(const std::string& session_id) {
  std::string program = "jiv-agents";
  if (auto o = mail_bin_override())
    program = *o;
  else if (auto self = running_program())
    program = self->string();
  return run_mail_command(bounded_cmd::Command(program, {"mail-hold", "--session", session_id, "--off"}));
}

bool is_full_session_id(const std::string& id) {
  return identity::is_uuid_shaped(id) || (id.size() >= 4 && id.starts_with("ses_"));
}

Result<std::string, std::string> current_mail_session_id() {
  // A variable that is set but is not a full id is passed over, and whoami is asked instead.
  if (auto own = env::var("JIV_SESSION_ID"); own && text::valid_utf8(*own) && is_full_session_id(*own)) return *own;
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(jiv_cli_binary(), {"whoami", "--json"}),
                                                     kMailCommandSecs);
  if (!out) return Err("cannot resolve current session: " + out.error().message());
  if (!out->success()) return Err(cut(decoded_trimmed(out->err)));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(out->out);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("jiv whoami returned bad JSON: ") + e.what());
  }
  // Follows the keys down through nested objects. A missing key, a non-object on the way or a
  // non-string at the end gives nothing, so numeric ids are not converted.
  const auto at = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    const nlohmann::json* node = &j;
    for (const char* k : keys) {
      if (!node->is_object()) return std::nullopt;
      auto it = node->find(k);
      if (it == node->end()) return std::nullopt;
      node = &*it;
    }
    if (!node->is_string()) return std::nullopt;
    return node->get<std::string>();
  };
  // List order is precedence: the top-level id, the session's own, then the raw fields as listed.
  // A short or malformed id does not end the search; the next candidate is tried.
  std::vector<std::optional<std::string>> candidates = {at({"harness_session_id"}),
                                                        at({"session", "harness_session_id"})};
  for (const char* k : {"harness_session_id", "codex_thread_id", "codex_session_id", "claude_session_uuid",
                        "claude_session_id", "gemini_session_id", "opencode_session_id", "cc_session_id"})
    candidates.push_back(at({"session", "raw", k}));
  for (const auto& c : candidates)
    if (c && is_full_session_id(*c)) return *c;
  return Err(std::string("whoami did not return a full harness session id"));
}

std::string no_identity_detail(const std::string& text) {
  if (text.empty()) return "no session identity - no mail to hold";
  return cut(text);
}

MailLeg arm_mail(std::uint64_t minutes, const std::string& session_id) {
  auto r = run_mail_hold({"--for", std::to_string(minutes)});
  MailLeg leg = from_result(r);
  if (r.kind == MailCommandResult::Kind::Done) {
    leg.armed = true;
    leg.session = session_id;
  }
  return leg;
}

MailLeg mail_before_pause(std::uint64_t ttl_ms, const std::string& session_id,
                          const std::optional<std::string>& earlier_session_id) {
  // Rounds up so the hold does not end before the pause: 90000 ms gives 1 + 1 = 2 minutes, and 0
  // ms gives the minimum of 1. Testing the remainder avoids the overflow that adding 59999 first
  // could cause.
  std::uint64_t minutes = std::max<std::uint64_t>(1, ttl_ms / 60000 + (ttl_ms % 60000 != 0 ? 1 : 0));
  const bool own = earlier_session_id && *earlier_session_id == session_id;
  auto status = run_mail_hold({"--status"});
  // An unreadable status stops here without arming, because arming blindly could replace a hold
  // that belongs to something else.
  if (status.kind != MailCommandResult::Kind::Done) return from_result(status);
  // This fragment is matched literally, so it must stay in step with the wording of the status
  // command.
  if (status.text.find(": no hold - ") != std::string::npos) return arm_mail(minutes, session_id);
  if (!own) return {"kept", status.text, false, std::nullopt};
  // Arming again with the bare pause length could shorten the hold. A 5 minute pause against
  // "lifts in ~12m" therefore arms 12.
  return arm_mail(extended_minutes(minutes, status.text), session_id);
}

}  // namespace jiv::loops_verb
