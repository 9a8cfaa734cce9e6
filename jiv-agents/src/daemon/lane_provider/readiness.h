#pragma once
// Whether a harness hosted in a terminal waits for input, judged from a screen
// snapshot by the harness's prompt rule.

#include <memory>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "daemon/lane_provider/screen.h"

namespace jiv::readiness {

/// One harness's readiness rule. The harnesses without a known prompt get the
/// no-signal rule, which never answers ready and returns its harness name as an error.
class ReadinessDetector {
 public:
  enum class Rule { Prompt, Codex, Opencode, NoSignal };

  ReadinessDetector(Rule rule, std::string provider) : rule_(rule), provider_(std::move(provider)) {}

  /// The harness name the detector was made for.
  std::string_view provider_name() const { return provider_; }
  /// True when the screen shows the harness waiting for input; the no-signal
  /// rule answers its harness name as an error.
  Result<bool, std::string> is_ready(const screen::OwnedScreen& screen) const;
  Rule rule() const { return rule_; }

 private:
  Rule rule_;
  std::string provider_;
};

/// The Claude, Gemini and agy prompt detectors, the Codex and OpenCode detectors.
ReadinessDetector claude_readiness_detector();
ReadinessDetector gemini_readiness_detector();
ReadinessDetector agy_readiness_detector();
ReadinessDetector codex_readiness_detector();
ReadinessDetector opencode_readiness_detector();
/// A detector that never signals ready, holding `harness`.
ReadinessDetector no_signal_detector(std::string harness);

/// The detector of a harness (exact, case-sensitive name); any harness without a
/// known prompt gets a no-signal detector holding the name.
std::unique_ptr<ReadinessDetector> provider_readiness_detector(std::string_view harness);

/// The shared prompt rule of Claude, Gemini and agy over a screen's text.
bool prompt_ready(std::string_view screen_text);

}  // namespace jiv::readiness
