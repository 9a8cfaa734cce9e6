#include "daemon/lane_provider/readiness.h"

#include <array>
#include <vector>

#include "base/text/text.h"

namespace jiv::readiness {

namespace {

using namespace std::string_view_literals;

// The selection marks harnesses draw before their input line.
constexpr std::array<std::string_view, 3> kPromptGlyphs = {"\u276F"sv, "\u203A"sv, "\u2595"sv};

// Texts that mean the harness is busy or held at a gate even when a glyph shows.
constexpr std::array<std::string_view, 8> kBusyMarkers = {
    "Waiting for auth"sv, "waiting for auth"sv, "Do you trust"sv, "Login required"sv,
    "esc to interrupt"sv, "Esc to interrupt"sv, "Working"sv,      "Thinking"sv};

constexpr std::array<std::string_view, 8> kOpencodeBusy = {"Waiting for auth"sv,
                                                           "waiting for auth"sv,
                                                           "Do you trust"sv,
                                                           "Login required"sv,
                                                           "interrupt"sv,
                                                           "Permission required"sv,
                                                           "\u25A0\u25A0\u25A0\u25A0"sv,
                                                           "\u2B1D\u2B1D\u2B1D\u2B1D"sv};

std::string_view trim_start(std::string_view s) {
  auto t = text::trim(s, text::Blanks::Unicode);
  if (t.empty()) return t;
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

std::string_view trim_end(std::string_view s) {
  auto t = text::trim(s, text::Blanks::Unicode);
  if (t.empty()) return t;
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

std::vector<std::string_view> non_blank_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!text::trim(line, text::Blanks::Unicode).empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> tail(const std::vector<std::string_view>& lines, size_t n) {
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

template <size_t N>
bool joined_holds_any(const std::vector<std::string_view>& lines, const std::array<std::string_view, N>& markers) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  for (auto m : markers)
    if (joined.find(m) != std::string::npos) return true;
  return false;
}

std::string_view strip_glyph(std::string_view s, bool& had) {
  for (auto g : kPromptGlyphs)
    if (s.substr(0, g.size()) == g) {
      had = true;
      return s.substr(g.size());
    }
  had = false;
  return s;
}

bool ends_with_glyph(std::string_view last) {
  auto t = trim_end(last);
  if (t.size() <= 2) return false;
  for (auto g : kPromptGlyphs)
    if (t.size() >= g.size() && t.substr(t.size() - g.size()) == g) return true;
  return false;
}

bool codex_ready(std::string_view screen_text) {
  auto lines = non_blank_lines(screen_text);
  if (lines.empty()) return false;
  auto t = tail(lines, 3);
  if (joined_holds_any(t, kBusyMarkers)) return false;
  // A numbered choice under the selection mark is a menu, not the input line.
  for (auto line : t) {
    bool had = false;
    auto rest = trim_start(strip_glyph(trim_start(line), had));
    if (!had) continue;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0 && digits < rest.size() && rest[digits] == '.') return false;
  }
  if (ends_with_glyph(lines.back())) return true;
  for (auto line : t) {
    bool had = false;
    auto rest = strip_glyph(text::trim(line, text::Blanks::Unicode), had);
    if (had && text::trim(rest, text::Blanks::Unicode) == "Ask Codex to do anything") return true;
  }
  return false;
}

bool opencode_ready(std::string_view screen_text) {
  auto lines = non_blank_lines(screen_text);
  if (lines.empty()) return false;
  auto t = tail(lines, 8);
  if (joined_holds_any(t, kOpencodeBusy)) return false;
  for (auto line : t)
    if (trim_start(line).substr(0, 3) == "\u2503") return true;
  return false;
}

}  // namespace

bool prompt_ready(std::string_view screen_text) {
  auto lines = non_blank_lines(screen_text);
  if (lines.empty()) return false;
  if (joined_holds_any(tail(lines, 3), kBusyMarkers)) return false;
  return ends_with_glyph(lines.back());
}

Result<bool, std::string> ReadinessDetector::is_ready(const screen::OwnedScreen& screen) const {
  switch (rule_) {
    case Rule::Prompt:
      return prompt_ready(screen.text);
    case Rule::Codex:
      return codex_ready(screen.text);
    case Rule::Opencode:
      return opencode_ready(screen.text);
    case Rule::NoSignal:
      break;
  }
  return Err(provider_);
}

ReadinessDetector claude_readiness_detector() { return {ReadinessDetector::Rule::Prompt, "claude"}; }
ReadinessDetector gemini_readiness_detector() { return {ReadinessDetector::Rule::Prompt, "gemini"}; }
ReadinessDetector agy_readiness_detector() { return {ReadinessDetector::Rule::Prompt, "agy"}; }
ReadinessDetector codex_readiness_detector() { return {ReadinessDetector::Rule::Codex, "codex"}; }
ReadinessDetector opencode_readiness_detector() { return {ReadinessDetector::Rule::Opencode, "opencode"}; }
ReadinessDetector no_signal_detector(std::string harness) {
  return {ReadinessDetector::Rule::NoSignal, std::move(harness)};
}

std::unique_ptr<ReadinessDetector> provider_readiness_detector(std::string_view harness) {
  if (harness == "agy") return std::make_unique<ReadinessDetector>(agy_readiness_detector());
  if (harness == "codex") return std::make_unique<ReadinessDetector>(codex_readiness_detector());
  if (harness == "gemini") return std::make_unique<ReadinessDetector>(gemini_readiness_detector());
  if (harness == "claude") return std::make_unique<ReadinessDetector>(claude_readiness_detector());
  if (harness == "opencode") return std::make_unique<ReadinessDetector>(opencode_readiness_detector());
  return std::make_unique<ReadinessDetector>(no_signal_detector(std::string(harness)));
}

}  // namespace jiv::readiness
