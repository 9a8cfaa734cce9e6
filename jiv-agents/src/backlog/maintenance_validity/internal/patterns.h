#pragma once
// The validity leg's fixed patterns, each compiled once a process.

#include "base/regex/regex_engine.h"

namespace jiv::backlog::validity::patterns {

/// File paths in an idea's text: one or more "segment/" then a last segment.
const regex::Regex& paths();
/// A code symbol between backticks, 2 to 64 characters (group 1).
const regex::Regex& symbols();
/// The retro-triage trailer: group 1 the source pull request (digits or None), group 2 the finding hash.
const regex::Regex& retro_trailer();
/// A Markdown image with or without its link part.
const regex::Regex& badge();
/// A run of white space.
const regex::Regex& blanks();

}  // namespace jiv::backlog::validity::patterns
