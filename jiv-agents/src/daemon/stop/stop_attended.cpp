/*
 * Finds out how long ago the user last typed into a Claude session and turns a recent turn into a
 * reason to refuse a stop. The session id leads to a transcript, whose tail is read line by line,
 * keeping the newest timestamp among user turns that are neither tool output nor mail. Missing
 * evidence at any step means no refusal, so a stop is held back only by a turn that was found.
 */
#include "daemon/stop/stop_attended.h"

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_transcript_paths.h"
#include "drivers/claude/config_dirs.h"
#include "mail/header/mail_header.h"
#include "os/safe_read/safe_read.h"

namespace jiv::stop_attended {

namespace {

using Json = json_text::Json;

// The last part of a long transcript is where the newest turns are.
constexpr size_t kTailBytes = 8 * 1024 * 1024;

// The text the user wrote in a user turn, or nothing for a tool result or a turn without text.
std::optional<std::string> typed_text(const Json& entry) {
  if (!entry.is_object() || entry.value("type", "") != "user") return std::nullopt;
  if (entry.value("isMeta", false)) return std::nullopt;
  auto msg = entry.find("message");
  if (msg == entry.end() || !msg->is_object()) return std::nullopt;
  auto content = msg->find("content");
  if (content == msg->end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  std::string text;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    std::string kind = part.value("type", "");
    // One tool result disqualifies the whole turn, even when text parts came before it.
    if (kind == "tool_result") return std::nullopt;
    if (kind == "text" && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// Delivered mail arrives as a user turn too; its header line or tag tells it apart.
bool is_mail(const std::string& text) {
  if (mail_header::text_holds_legacy_tag(text)) return true;
  // Takes the first line that is not blank, without its indent: for "\n  hdr\nbody", start is 3
  // and end is 6, which gives "hdr".
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return false;
  size_t end = text.find('\n', start);
  return mail_header::is_header_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

std::optional<int64_t> newest_typed_turn_age_s(const std::filesystem::path& transcript, int64_t now_secs) {
  // The tail may begin in the middle of a line; such a fragment normally fails to parse and is
  // skipped like any other bad line.
  auto body = safe_read::read_regular_tail(transcript, kTailBytes);
  if (!body) return std::nullopt;
  std::optional<int64_t> newest;
  size_t pos = 0;
  while (pos < body->size()) {
    size_t nl = body->find('\n', pos);
    std::string_view line(body->data() + pos, (nl == std::string::npos ? body->size() : nl) - pos);
    // A last line without a newline is still read, then pos reaches the size and ends the loop.
    pos = nl == std::string::npos ? body->size() : nl + 1;
    auto entry = json_text::parse(line);
    if (!entry) continue;
    auto text = typed_text(*entry);
    if (!text || is_mail(*text)) continue;
    auto ts = entry->find("timestamp");
    if (ts == entry->end() || !ts->is_string()) continue;
    auto at = time_text::parse_rfc3339(ts->get<std::string>());
    if (!at) continue;
    int64_t secs = static_cast<int64_t>(time_text::unix_secs_or_zero(*at));
    // Keeps the largest timestamp rather than the last one read, so the order of lines does not
    // matter.
    if (!newest || secs > *newest) newest = secs;
  }
  if (!newest) return std::nullopt;
  return now_secs - *newest;
}

std::optional<std::string> stop_refusal(const paths::AgentsHome&, const state::RegistryEntry& row) {
  if (!row.harness_session_id || row.harness_session_id->empty()) return std::nullopt;
  auto transcript =
      claude_transcript_paths::resolve_transcript(claude_roster::config_dir() / "projects", *row.harness_session_id);
  if (!transcript) return std::nullopt;
  auto age = newest_typed_turn_age_s(*transcript, static_cast<int64_t>(time_text::now_epoch_secs()));
  // The limit is inclusive: an age of 900 refuses the stop, 901 lets it pass. A turn stamped later
  // than now has a negative age and refuses too.
  if (!age || *age > kAttendedSecs) return std::nullopt;
  return fmt::format("typed user turn {}s ago", *age);
}

}  // namespace jiv::stop_attended
