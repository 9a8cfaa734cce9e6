/*
 * Holds the constant table of harness providers and forwards each provider's operations to the
 * functions that know the harness. A lookup by name yields a pointer into the table, and its
 * methods pass the stored harness name on, so the choice of rules happens in those functions.
 * Harnesses hosted in a terminal also point to an entry with a detector factory and an input
 * framing. The entries are constants that live as long as the program, so callers never free them.
 */
#include "daemon/lane_provider/provider.h"

#include <array>

#include "daemon/lane_provider/command_lines.h"
#include "daemon/lane_provider/reachability.h"

namespace jiv::provider {

namespace {

// Declared ahead because the references run both ways: a terminal entry points to its provider,
// and that provider points back.
extern const Provider kClaude, kCodex, kGemini, kAgy, kOpencode, kPi, kGrok, kCursorAgent, kZcode, kJivane;

const ProviderWithPty kCodexPty{&kCodex, readiness::codex_readiness_detector, Envelope::Kind::Json};
const ProviderWithPty kGeminiPty{&kGemini, readiness::gemini_readiness_detector, Envelope::Kind::Json};
const ProviderWithPty kAgyPty{&kAgy, readiness::agy_readiness_detector, Envelope::Kind::None};
const ProviderWithPty kOpencodePty{&kOpencode, readiness::opencode_readiness_detector, Envelope::Kind::None};

}  // namespace

namespace {
const Provider kClaude{"claude", nullptr};
const Provider kCodex{"codex", &kCodexPty};
const Provider kGemini{"gemini", &kGeminiPty};
const Provider kAgy{"agy", &kAgyPty};
const Provider kOpencode{"opencode", &kOpencodePty};
const Provider kPi{"pi", nullptr};
const Provider kGrok{"grok", nullptr};
const Provider kCursorAgent{"cursor-agent", nullptr};
const Provider kZcode{"zcode", nullptr};
const Provider kJivane{"jivane", nullptr};
}  // namespace

std::optional<std::string> AgentEntry::session() const {
  // Folds an empty id into an absent one, so callers test for one case only.
  if (!session_id || session_id->empty()) return std::nullopt;
  return session_id;
}

std::string Envelope::wrap_input(std::string_view text, const std::optional<std::string>& from) const {
  if (kind == Kind::None) return std::string(text);
  Json doc = Json::object();
  doc["v"] = 1;
  // Without a sender the key is left out altogether; an empty sender is still written.
  if (from) doc["from"] = *from;
  doc["msg"] = std::string(text);
  // For `hi` without a sender the line is `␂ABI {"v":1,"msg":"hi"}` and a newline.
  return "\u2402ABI " + json_text::compact_dumps(doc, false) + "\n";
}

std::unique_ptr<readiness::ReadinessDetector> ProviderWithPty::readiness_detector() const {
  // Builds a fresh detector on each call, owned by the caller.
  return std::make_unique<readiness::ReadinessDetector>(make_detector());
}

Result<std::vector<std::string>, ProviderError> Provider::create_argv(const CreateRequest& req) const {
  return harness_create_argv(harness, req);
}

Result<std::vector<std::string>, ProviderError> Provider::resume_argv(const ResumeRequest& req) const {
  return harness_resume_argv(harness, req);
}

Result<StreamEvent, ProviderError> Provider::parse_stream_event(std::string_view line) const {
  return harness_stream_event(harness, line);
}

Result<bool, ReachabilityProbeError> Provider::reachability(const AgentEntry& agent,
                                                           std::chrono::milliseconds budget) const {
  return probe_reachability(harness, agent, budget);
}

const std::vector<const Provider*>& all_providers() {
  // A new provider must be added here too, or for_name won't find it.
  static const std::vector<const Provider*> all = {&kClaude, &kCodex, &kGemini,      &kAgy,   &kOpencode,
                                                   &kPi,     &kGrok,  &kCursorAgent, &kZcode, &kJivane};
  return all;
}

const Provider* for_name(std::string_view name) {
  // A linear scan with exact comparison, so case and trailing blanks matter.
  for (const Provider* p : all_providers())
    if (p->harness == name) return p;
  return nullptr;
}

}  // namespace jiv::provider
