#pragma once
// The side modes of `context-run` that hook scripts and status lines call:
// how full a session's context window is (`--probe`), the effective-window
// arithmetic (`--effective-window`) and the price of a token count
// (`--model-price`), and the transcript reading behind the probe.

#include <filesystem>
#include <span>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::context_hooks {

using Words = std::span<const std::string>;

/// What a mode answers: its exit code and the texts for stdout and stderr.
struct ModeAnswer {
  int code = 0;
  std::string out;
  std::string err;
};

/// The context reading of a transcript (eight keys in order), or why there is none.
Result<json_text::Json, std::string> transcript_reading(const std::filesystem::path& transcript,
                                                        const std::string& session_id,
                                                        const std::filesystem::path& cwd);

/// `--probe` with the arguments after the mode word; `default_session` is what
/// the session id is when no "--session" is given.
ModeAnswer run_probe(Words args, const std::string& default_session, const std::filesystem::path& cwd);

/// `--effective-window` with the arguments after the mode word.
ModeAnswer run_effective_window(Words args);

/// `--model-price` with the arguments after the mode word.
ModeAnswer run_model_price(Words args);

}  // namespace jiv::context_hooks
