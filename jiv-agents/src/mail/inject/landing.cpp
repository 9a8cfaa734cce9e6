#include "mail/inject/landing.h"

#include <fstream>

#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "drivers/grok/grok_store.h"
#include "drivers/pi/pi.h"
#include "journal/events/events.h"
#include "mail/header/mail_header.h"

namespace jiv::mail_inject {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kAuditPayloadChars = 512;

bool strings_hold(const Json& v, std::string_view marker) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(marker) != std::string::npos;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (strings_hold(e, marker)) return true;
  }
  return false;
}

std::uint64_t length_or_zero(const fs::path& p) { return claude_drive::transcript_len(p); }

ConfirmOrWord found_or_pending(const std::optional<fs::path>& path, const std::string& harness) {
  if (path) return LaneConfirm{TranscriptSource{*path, length_or_zero(*path)}};
  return LaneConfirm{PendingSource{harness}};
}

ConfirmOrWord grok_source(const std::string& session, const fs::path& dir) {
  auto hit = grok_store::lookup_session(dir, session);
  switch (hit.kind) {
    case grok_store::Lookup::Kind::found:
      return LaneConfirm{TranscriptSource{hit.path, length_or_zero(hit.path)}};
    case grok_store::Lookup::Kind::none:
      return LaneConfirm{PendingSource{"grok"}};
    case grok_store::Lookup::Kind::duplicate:
      return std::string("duplicate-session-store");
    case grok_store::Lookup::Kind::unreadable:
      break;
  }
  return std::string("session-store-unreadable");
}

ConfirmOrWord pi_source_of(const std::string& session, const fs::path& cwd, const pi::PiSessionStore* store) {
  if (!store) return std::string("session-store-unreadable");
  auto hit = pi::lookup_sessions_in(*store, cwd, session);
  if (auto* one = std::get_if<pi::One>(&hit)) return LaneConfirm{TranscriptSource{one->path, length_or_zero(one->path)}};
  if (std::holds_alternative<pi::NotFound>(hit)) return LaneConfirm{PendingSource{"pi"}};
  if (std::holds_alternative<pi::Duplicate>(hit)) return std::string("duplicate-session-store");
  return std::string("session-store-unreadable");
}

}  // namespace

Result<bool, std::string> confirm_content_after(const fs::path& transcript, std::string_view marker,
                                                std::uint64_t offset) {
  if (marker.empty()) return false;
  std::ifstream in(transcript, std::ios::binary);
  if (!in) return Err(std::string("cannot open ") + transcript.string());
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return Err(std::string("cannot seek in ") + transcript.string());
  // What a JSON writer would make of the marker, for lines that are not JSON.
  const std::string escaped = [&] {
    auto s = Json(std::string(marker)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return s.substr(1, s.size() - 2);
  }();
  std::string line;
  while (std::getline(in, line)) {
    auto v = Json::parse(line, nullptr, false);
    if (!v.is_discarded()) {
      if (strings_hold(v, marker)) return true;
    } else if (line.find(escaped) != std::string::npos) {
      return true;
    }
  }
  if (in.bad()) return Err(std::string("cannot read ") + transcript.string());
  return false;
}

ConfirmOrWord resolve_confirm(const std::string& harness, const std::string& session, const fs::path& cwd,
                              const pi::PiSessionStore* pi_source, const fs::path& grok_sessions_dir) {
  if (harness == "claude")
    return found_or_pending(claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), session), "claude");
  if (harness == "codex") return found_or_pending(codex_store::codex_rollout_path(std::nullopt, session), "codex");
  if (harness == "pi") return pi_source_of(session, cwd, pi_source);
  if (harness == "grok") return grok_source(session, grok_sessions_dir);
  if (harness == "agy" || harness == "cursor-agent") return LaneConfirm{Unconfirmable{}};
  return std::string("no-confirm-source");
}

std::optional<fs::path> pending_transcript(const PendingSource& pending, const std::string& session, const fs::path& cwd,
                                           const pi::PiSessionStore* pi_source, const fs::path& grok_sessions_dir,
                                           bool keeper) {
  if (pending.harness == "claude") return claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), session);
  if (pending.harness == "codex") return codex_store::codex_rollout_path(std::nullopt, session);
  if (!keeper) return std::nullopt;
  if (pending.harness == "pi") {
    if (!pi_source) return std::nullopt;
    auto hit = pi::lookup_sessions_in(*pi_source, cwd, session);
    if (auto* one = std::get_if<pi::One>(&hit)) return one->path;
    return std::nullopt;
  }
  auto hit = grok_store::lookup_session(grok_sessions_dir, session);
  if (hit.kind == grok_store::Lookup::Kind::found) return hit.path;
  return std::nullopt;
}

bool landed(const LaneConfirm& source, std::string_view marker, const std::string& session, const fs::path& cwd,
            const pi::PiSessionStore* pi_source, const fs::path& grok_sessions_dir, bool keeper) {
  if (const auto* t = std::get_if<TranscriptSource>(&source)) {
    auto hit = confirm_content_after(t->path, marker, t->offset);
    return hit && *hit;
  }
  if (const auto* p = std::get_if<PendingSource>(&source)) {
    auto path = pending_transcript(*p, session, cwd, pi_source, grok_sessions_dir, keeper);
    if (!path) return false;
    auto hit = confirm_content_after(*path, marker, 0);
    return hit && *hit;
  }
  return false;
}

std::string_view lane_harness(Lane lane) {
  switch (lane) {
    case Lane::Claude:
      return "claude";
    case Lane::Codex:
      return "codex";
    case Lane::OpenCode:
      return "opencode";
    case Lane::Keeper:
      return "keeper-hosted";
    case Lane::Pane:
      break;
  }
  return "pane";
}

std::string_view lane_wire(Lane lane) {
  switch (lane) {
    case Lane::Claude:
      return "control.sock";
    case Lane::Codex:
      return "codex-daemon";
    case Lane::OpenCode:
      return "serve-http";
    case Lane::Keeper:
      return "keeper-pty";
    case Lane::Pane:
      break;
  }
  return "mux-pane";
}

void emit_raw_inject_audit_with_origin(const fs::path& events_path, const std::optional<std::string>& sender,
                                       const std::string& session, std::string_view body, Lane lane, bool delivered,
                                       const std::optional<std::string>& origin, bool self_send) {
  if (mail_header::classify(body) != mail_header::MailFraming::Bare) return;
  // The first 512 characters, not bytes: a cut never splits a character.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < body.size() && chars < kAuditPayloadChars; ++chars) {
    ++end;
    while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
  }
  Json fields = Json::object();
  fields["target_session"] = session;
  fields["payload"] = std::string(body.substr(0, end));
  fields["harness"] = lane_harness(lane);
  fields["lane"] = lane_wire(lane);
  fields["confirmed"] = delivered;
  if (!body.empty() && body.front() == '/') {
    auto word_end = body.find_first_of(" \t\n\r\v\f");
    fields["verb"] = std::string(body.substr(0, word_end));
  } else {
    fields["verb"] = nullptr;
  }
  fields["self_send"] = self_send;
  if (sender) fields["sender"] = *sender;
  if (origin) fields["origin"] = *origin;
  (void)events::EventEmitter(events_path, "daemon").emit_fields("agent_raw_inject", std::move(fields));
}

}  // namespace jiv::mail_inject
