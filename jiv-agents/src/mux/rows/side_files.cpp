/*
 * Turns the small text files beside a session's socket into numbers, in two steps: fetch the text,
 * then parse it. The parsers take bare text, so they give the same answer to a caller that read
 * the file itself.
 */
#include "mux/rows/side_files.h"

#include "base/text/text.h"
#include "mux/session/session.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_rows {

namespace {

std::optional<std::string> side_text(const std::filesystem::path& socket, std::string_view ext) {
  auto text = safe_read::read_regular(mux_session::side_file(socket, ext), safe_read::kSmallRecordCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return *text;
}

}  // namespace

std::optional<uint32_t> pid_text(std::string_view t) {
  t = text::trim(t);
  // For "4242:17" the colon is at 4 and "4242" is parsed; without a colon, find gives npos and
  // substr keeps the whole text.
  return text::parse_decimal<uint32_t>(t.substr(0, t.find(':')));
}

// A version has no colon part: "109:1" is no version.
std::optional<uint32_t> version_text(std::string_view t) { return text::parse_decimal<uint32_t>(text::trim(t)); }

std::optional<uint32_t> pid_from_sidecar(std::string_view session) {
  auto socket = mux_session::socket_path(session);
  if (!socket) return std::nullopt;
  auto t = side_text(*socket, "pid");
  return t ? pid_text(*t) : std::nullopt;
}

std::optional<uint32_t> read_wire_version(const std::filesystem::path& socket) {
  auto t = side_text(socket, "ver");
  return t ? version_text(*t) : std::nullopt;
}

}  // namespace jiv::mux_rows
