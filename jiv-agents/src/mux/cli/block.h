#pragma once
// `jiv mux block pipe|annotate`: the last completed command block of a pane
// (the output between the shell's OSC 133 prompt marks), typed into another
// pane's input, or recorded as a blocking finding on a backlog node through
// `jiv backlog note --blocking`.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mux/records/records.h"

namespace jiv::mux_cli::block_verb {

/// The most a pipe types: more is prose, which belongs in a node or a document.
inline constexpr std::size_t kPipeCap = 8192;
/// The most block text an annotation carries, before its truncation marker.
inline constexpr std::size_t kExcerptCap = 2048;

/// Why a block may not be piped or annotated: still running, cut by the byte
/// cap, or without command marks; none when it is whole (or carries no metadata).
std::optional<std::string> pipe_block_gate(const std::optional<proto::BlockMeta>& meta);

/// The text, or its first 2048 bytes cut back to a character boundary and a marker line.
std::string cap_excerpt(std::string_view text);

/// `jiv mux block <op> <words>`; `jiv_bin` is the program `annotate` runs. The exit code.
int block(std::string_view op, std::span<const std::string> words, const std::optional<std::string>& env,
          const std::string& jiv_bin);

}  // namespace jiv::mux_cli::block_verb
