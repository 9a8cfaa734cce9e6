#pragma once
// Which process serves a mux session and which wire version it speaks, read from
// the side files the server leaves beside its socket. Every problem (no socket
// path, no file, an unreadable one, a bad number) is answered none, silently.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace jiv::mux_rows {

/// The server process of session `session` from its `.pid` side file ("pid" or "pid:start").
std::optional<uint32_t> pid_from_sidecar(std::string_view session);

/// The wire version in the `.ver` side file beside `socket`.
std::optional<uint32_t> read_wire_version(const std::filesystem::path& socket);

/// The numbers of the two side files' texts, for a reader that has the text.
std::optional<uint32_t> pid_text(std::string_view text);
std::optional<uint32_t> version_text(std::string_view text);

}  // namespace jiv::mux_rows
