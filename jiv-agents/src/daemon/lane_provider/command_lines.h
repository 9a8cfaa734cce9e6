#pragma once
// The per-harness command lines of a new or continued session and the reading of
// one line of a harness's machine-readable output. Every command line begins with
// the words of the harness contract's form for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "daemon/lane_provider/provider.h"

namespace jiv::provider {

Result<std::vector<std::string>, ProviderError> harness_create_argv(std::string_view harness, const CreateRequest& req);
Result<std::vector<std::string>, ProviderError> harness_resume_argv(std::string_view harness, const ResumeRequest& req);
StreamEvent harness_stream_event(std::string_view harness, std::string_view line);

/// The Claude session relaunched in stream-json mode.
std::vector<std::string> claude_stream_json_resume_argv(const std::string& session_id);

/// "--provider", "--model" (from JIV_PI_PROVIDER and JIV_PI_MODEL, with defaults), "--print" and the prompt.
std::vector<std::string> pi_run_tail(std::string_view prompt);

/// A version 4 UUID, hexadecimal digits in either case.
bool is_chat_id(std::string_view id);
/// Why `id` is no cursor-agent chat id; none when it is one.
std::optional<std::string> chat_id_error(std::string_view id);
/// The contract's interactive resume words for a cursor-agent chat, or the refusal.
Result<std::vector<std::string>, ProviderError> attach_argv(std::string_view id);

}  // namespace jiv::provider
