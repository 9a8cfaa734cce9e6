/*
 * Turns the tags a session writes in its last assistant text into an Intent. detect_intent uses
 * the payload's message when there is one; otherwise it reads the transcript's tail in growing
 * windows and walks back from the newest text. Both paths, and declared_recovery_hold, share the
 * tag matching in detect_intent_from_text. Lines and payloads that do not parse count as saying
 * nothing, so no input here raises an error.
 */
#include "loopcheck/engine/intent.h"

#include <sys/stat.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace jiv::loopcheck::intent {

namespace {

// The window grows fourfold from 1 MiB through 4 and 16 to 64 MiB, the last size tried.
constexpr std::size_t kFirstWindow = std::size_t{1} << 20;
constexpr std::size_t kLastWindow = std::size_t{64} << 20;
constexpr int kTextsExamined = 5;

// The tag from `open` up to and including the first ">" after it.
std::optional<std::string_view> tag_at(std::string_view text, std::string_view open) {
  auto at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  auto end = text.find('>', at);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(at, end - at + 1);
}

// Accepts 1 to 128 letters, digits, dots, underscores and hyphens. The loop takes unsigned char
// because isalnum is undefined for negative values.
bool valid_task_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

std::optional<std::string> assistant_text_of(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  // The role nested under `message` wins over one at the top level, so both line shapes are
  // understood.
  const nlohmann::json* role = nullptr;
  auto ptr = nlohmann::json::json_pointer("/message/role");
  if (j.is_object() && j.contains(ptr)) {
    role = &j.at(ptr);
  } else if (j.is_object() && j.contains("role")) {
    role = &j["role"];
  }
  if (!role || !role->is_string() || role->get<std::string>() != "assistant") return std::nullopt;
  std::string text = extract_assistant_text(j);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The order of the tests is the precedence: a text holding both an abort and a promise is an
// abort. A tag without its closing ">" does not count as one.
Intent detect_intent_from_text(std::string_view text) {
  Intent out;
  if (auto tag = tag_at(text, "<aborted")) {
    out.kind = Intent::Kind::Aborted;
    out.reason = parse_xml_attr(*tag, "reason").value_or("");
    return out;
  }
  if (auto tag = tag_at(text, "<watching")) {
    auto task = parse_xml_attr(*tag, "task_id");
    // A malformed task id voids the whole text, so a promise further on in it is not looked for
    // either.
    if (task && !valid_task_id(*task)) return Intent{};
    out.kind = Intent::Kind::Watching;
    out.task_id = task;
    out.reason = parse_xml_attr(*tag, "reason").value_or("");
    out.pr = parse_xml_attr(*tag, "pr");
    out.timeout = parse_xml_attr(*tag, "timeout");
    return out;
  }
  if (text.find("<promise>") != std::string_view::npos) out.kind = Intent::Kind::Promise;
  return out;
}

std::optional<std::string> extract_last_assistant_message(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("last_assistant_message");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string_view s = text::trim(it->get_ref<const std::string&>(), text::Blanks::Unicode);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}


IntentDetection detect_intent(const std::optional<std::string>& message, const std::filesystem::path& transcript) {
  // A given message is final: even when it carries no tag, the transcript is not consulted.
  if (message) return {detect_intent_from_text(*message), "payload"};
  std::vector<std::string> window;
  for (std::size_t budget = kFirstWindow;; budget *= 4) {
    window = read_tail_lines(transcript, budget);
    if (budget >= kLastWindow) break;
    if (window.size() >= 2) {
      // Growing stops once five assistant texts are in the window, as many as the walk below will
      // look at.
      int texts = 0;
      for (const auto& l : window)
        if (assistant_text_of(l) && ++texts >= kTextsExamined) break;
      if (texts >= kTextsExamined) break;
    }
    // A file already read whole cannot show more by growing the window.
    struct stat st {};
    if (::stat(transcript.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= budget) break;
  }
  int examined = 0;
  for (auto it = window.rbegin(); it != window.rend() && examined < kTextsExamined; ++it) {
    auto text = assistant_text_of(*it);
    if (!text) continue;
    Intent i = detect_intent_from_text(*text);
    bool newest = examined == 0;
    ++examined;
    // A promise or an abort still counts when up to four assistant texts followed it. A wait
    // counts in the newest text alone, because later text shows that the session went on working.
    if (i.kind == Intent::Kind::Promise || i.kind == Intent::Kind::Aborted) return {i, "transcript"};
    if (i.kind == Intent::Kind::Watching && newest) return {i, "transcript"};
  }
  return {Intent{}, "transcript"};
}

std::optional<std::string> declared_recovery_hold(std::string_view text) {
  Intent i = detect_intent_from_text(text);
  switch (i.kind) {
    case Intent::Kind::Promise: return "mission_complete";
    case Intent::Kind::Aborted: return "mission_aborted";
    // A wait with reason "ci" becomes "ci_watch".
    case Intent::Kind::Watching: return i.reason + "_watch";
    case Intent::Kind::None: break;
  }
  if (text.find("<help") != std::string_view::npos) return "declared_help";
  return std::nullopt;
}

std::string_view intent_word(const Intent& i) {
  switch (i.kind) {
    case Intent::Kind::Promise: return "promise";
    case Intent::Kind::Aborted: return "aborted";
    case Intent::Kind::Watching: return "watching";
    case Intent::Kind::None: return "none";
  }
  return "none";
}

}  // namespace jiv::loopcheck::intent
