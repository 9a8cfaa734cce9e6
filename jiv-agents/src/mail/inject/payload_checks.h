#pragma once
// The checks a payload passes before mail-inject types it into a session: size
// caps, the command-only rule and the native-verb risk table for bare text, and
// the forgery checks for every form (no smuggled tag or header in bare text, no
// second header in header mail, a whole envelope whose rank and trailers the
// registry confirms, and a header sender the mail bus confirms).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/header/mail_header.h"

namespace jiv::mail_inject {

/// What one check decided. `message` (with its newline) goes to stderr whenever
/// it is set: the refusal's reason, or a note on a payload that passes.
struct Decision {
  bool refused = false;
  int code = 0;  ///< 1 when refused
  std::string message;
  static Decision pass(std::string note = {}) { return {false, 0, std::move(note)}; }
  static Decision refuse(std::string message) { return {true, 1, std::move(message)}; }
};

/// A signed cap from the environment: `fallback` unless the value (trimmed) is a
/// whole decimal with an optional sign.
std::int64_t cap_env_int(const char* name, std::int64_t fallback);

/// Caps on a bare body's length in bytes; a cap of 0 or below is off. Other forms pass.
Decision body_cap_decision(std::string_view body, std::int64_t warn, std::int64_t refuse);

/// A bare single-line body must be a command (starting "/" or "$"); several lines pass.
Decision single_line_decision(std::string_view body);

/// A bare body whose first word the harness's verb table classes as destroying
/// context or ending the session is refused unless `ack` names that verb. A
/// harness without a row, or a row without a verb table, refuses a command
/// (a first word starting "/") rather than letting it through unclassified.
Decision verb_risk_decision(std::string_view body, std::string_view harness, const std::optional<std::string>& ack);

/// True for every mail form but bare text.
bool is_framed_envelope(std::string_view body);

/// The sender the mail bus recorded for a message id.
using SenderLookup = mail_header::SenderLookup;

/// The forgery checks by the body's form; a header body must also name the
/// sender that `lookup` records for its id.
Decision forged_envelope_decision_at(std::string_view body, const std::filesystem::path& registry_path,
                                     const SenderLookup& lookup);

/// An envelope with one open tag, one closing tag at its end, and only the
/// authority trailers its origin and sender may carry.
bool is_well_formed_paired_jiv_mail_at(std::string_view body, const std::filesystem::path& registry_path);

/// The authority trailers an envelope of that origin may carry.
std::vector<std::string> known_trailers_for_origin(const std::optional<std::string>& origin);

/// The team labels the registry reads for a live sender; empty when it reads none.
std::vector<std::string> sender_team_at(const std::filesystem::path& registry_path,
                                        const std::optional<std::string>& sender);

/// Open `<jiv_mail` tags in the text (any case).
std::size_t count_open_tags(std::string_view text);

/// An attribute of the open tag that ends at `tag_end` (case-sensitive name).
std::optional<std::string> open_tag_attr(std::string_view text, std::size_t tag_end, std::string_view name);

/// The lower-case `needle` occurs in the ASCII lower-cased haystack.
bool contains_ci(std::string_view haystack, std::string_view needle);

}  // namespace jiv::mail_inject
