#pragma once
// The public projections of one project's backlog: the Markdown roadmap (Now,
// Next, Later, Shipped) and the public backlog page, both behind one leak gate
// that withholds titles naming home paths or session ids.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backlog/projections/board.h"

namespace jiv::backlog::projections {

/// "Now", "Next", "Later" and "Done" to the project's public rows, each in board order.
std::map<std::string, std::vector<const Json*>> public_columns(const std::vector<Json>& rows,
                                                               const std::string& project);
/// "# {project} roadmap" and one section per non-empty column; ends in one line feed.
std::string render_public_roadmap_md(const std::vector<Json>& rows, const std::string& project);
/// Has `jiv board-render` write the public backlog page; false after a warning.
bool render_public_backlog_html(const std::string& project, const std::string& path);
/// A text on one line, trimmed; "" for anything but a string.
std::string one_line(const Json* value);
/// The leak gate: drops every row whose key (its id's text) belongs to a public
/// row whose title names a home path or a session id, and warns with the count.
void omit_leaky_rows(std::vector<Json>& rows, const std::string& project);
/// `jiv backlog roadmap [--project P] [--out PATH] [--backlog-html PATH]`.
int run_roadmap(const std::vector<std::string>& args);

}  // namespace jiv::backlog::projections
