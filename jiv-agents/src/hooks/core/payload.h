#pragma once
// Reading a hook payload: the whole of standard input as one JSON value, and
// its fields as the handlers read them (absent or not a string: empty).
//
// A payload is read as a reader that decodes with replacement would read it,
// so a lone surrogate escape or a stray byte that is not UTF-8 costs only that
// character (it reads as U+FFFD) and the call is still judged. What cannot be
// read even so, or is not a tool call's form, is a fault the tool guards name on
// standard error before they answer as their rules say for an unreadable payload.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::hook {

/// All of standard input; a read error keeps what came before it, input past
/// the request cap reads as empty (said on standard error), and text that is
/// not valid UTF-8 has each ill-formed sequence replaced by U+FFFD.
std::string read_stdin_text();

/// All of standard input (ill-formed UTF-8 replaced as above), or none when a
/// read fails or it goes past the request cap (said on standard error).
std::optional<std::string> read_stdin_exact();

/// Standard input as a tool hook reads it, before it is parsed.
struct StdinPayload {
  /// Everything read, or what came before a failed read; nothing past the request cap.
  std::string text;
  /// Why the call cannot be judged from it; empty when it can.
  std::string fault;
};

/// Standard input up to the request cap, with the read's failure as the fault
/// ("standard input: is larger than the 16777216 bytes allowed"). Says nothing.
StdinPayload read_stdin_payload();

/// The text trimmed and parsed as one JSON value, decoding with replacement;
/// null when it is empty or does not parse, and then `*fault` says why unless it
/// already holds an earlier reason.
nlohmann::ordered_json parse_payload(std::string_view text, std::string* fault = nullptr);

/// Why a tool call cannot be judged from the form of its payload: it is not an
/// object, its `tool_name` is missing or not a string, its `tool_input` is not an
/// object, a `command`, `file_path` or `notebook_path` there is not a string, or a
/// Bash call has no command; empty when none holds.
std::string tool_call_fault(const nlohmann::ordered_json& payload);

/// `in.text` parsed as a tool hook's payload; `in.fault` gets the parse's or the
/// form's fault when it names none yet.
nlohmann::ordered_json tool_payload(StdinPayload& in);

/// Says on standard error that hook `verb` could not read its payload and what it
/// answers instead: "jiv-agents hook {verb}: cannot read payload: {fault}; {outcome}".
void say_unreadable(std::string_view verb, std::string_view fault, std::string_view outcome);

/// The string at `key` of an object, else the empty text.
std::string str_field(const nlohmann::ordered_json& v, std::string_view key);

/// The string at `outer`.`inner`, else the empty text.
std::string nested_str(const nlohmann::ordered_json& v, std::string_view outer, std::string_view inner);

/// The session's working directory: the payload's `cwd`, else the process's
/// current directory, else ".".
std::filesystem::path payload_cwd(const nlohmann::ordered_json& payload);

/// Prints the allow answer "{}" and a newline; returns 0.
int emit_allow();

}  // namespace jiv::hook
