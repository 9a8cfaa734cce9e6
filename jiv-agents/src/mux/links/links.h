#pragma once
// Links in one line of terminal text. Positions are character indices (code
// points) into the line, end exclusive. Everything is pure except `find_paths`,
// which reads HOME and asks the file system whether a path exists.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::link {

struct PathLink {
  std::string uri;  ///< "jiv-file:" form
  size_t start = 0, end = 0;
  bool operator==(const PathLink&) const = default;
};

/// A token found in a line: its span and its text (a mail id or a handle).
struct Token {
  size_t start = 0, end = 0;
  std::string text;
  bool operator==(const Token&) const = default;
};

/// A mail header's sender: the handle, the span of "@" and the handle, and the mail id.
struct MailSender {
  std::string handle;
  size_t start = 0, end = 0;
  std::string mail_id;
  bool operator==(const MailSender&) const = default;
};

using Span = std::pair<size_t, size_t>;

/// A line's characters; bytes that are not UTF-8 read as U+FFFD.
std::u32string chars_of(std::string_view utf8);

bool is_path_char(char32_t c);
/// How many characters of a token to keep once trailing punctuation and unbalanced closers are cut.
size_t trim_tail(std::u32string_view token);
std::vector<PathLink> find_paths(std::u32string_view line, const std::filesystem::path& base);
std::vector<Span> find_urls(std::u32string_view line);
std::optional<Token> find_jvmail_token(std::u32string_view line, size_t from);
std::optional<MailSender> find_mail_sender(std::u32string_view line);
std::optional<Token> find_mail_message(std::u32string_view line);
std::optional<Token> find_handle_token(std::u32string_view line, size_t from);
bool is_handle_name(std::string_view text);
/// Whether a web link may be handed to the system opener.
bool is_openable(std::string_view text);
std::string file_uri(std::string_view path, std::optional<uint32_t> line);
std::optional<std::pair<std::string, std::optional<uint32_t>>> file_uri_parts(std::string_view uri);
std::optional<std::string_view> message_id_from_uri(std::string_view uri);

}  // namespace jiv::link
