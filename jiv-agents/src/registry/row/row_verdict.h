#pragma once
// The system's own three-way verdict on whether a registry row's agent lives:
// dead with a reason, live with a basis word, or unknown with a reason.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::row_verdict {

/// Which way the verdict went.
enum class Kind { Live, Dead, Unknown };

/// A verdict and its reason (dead, unknown) or basis word (live).
struct Verdict {
  Kind kind = Kind::Unknown;
  std::string text;
};

/// Dead for a terminal status ("registry status Exited") or a recorded pid that is
/// gone ("pid {} is gone (ESRCH)"); live while the inside-leg report is live
/// ("inside_leg") or the recorded pid exists ("pid"); otherwise unknown.
Verdict jiv_verdict(const state::RegistryEntry& row);

/// The verdict settled by the harness's own state word: a live or dead verdict
/// stands whatever the word says; an unknown one turns dead for a finished word,
/// live ("vendor") for a live word, and stays unknown (reason extended) otherwise.
Verdict reconcile(const Verdict& verdict, const std::optional<std::string>& vendor_word);

/// The debug form of a verdict: its variant (Live, Finished, Unknown) and its
/// text in parentheses and quotes, as in Live("pid").
std::string debug_form(const Verdict& verdict);

/// Whether a registry row written as JSON counts as finished: status "exited",
/// "failed" or "permanent_dead"; or "orphaned" when its pid and inside-leg report
/// give a dead verdict, or cannot be decoded at all.
bool finished_json(const nlohmann::ordered_json& row);

/// "jiv says {}; vendor word '{}' says {}" when the harness's own status word
/// (trimmed) says live where the verdict says dead, or the other way round;
/// nothing for no word, an unknown verdict or a word that decides nothing.
std::optional<std::string> drift(const Verdict& verdict, const std::optional<std::string>& vendor_word);

}  // namespace jiv::row_verdict
