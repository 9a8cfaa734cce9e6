/*
 * Takes stock of the legacy progress notes in the graph's rows and prints the result as JSON or as
 * one summary line. The census walks the rows once, filters each row's notes, and adds a count, a
 * text length and a hash per node to the running totals. Only nodes with at least one legacy note
 * get an entry of their own.
 */
#include "backlog/note_migrate/note_migrate.h"

#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/text/text.h"

namespace jiv::backlog::note_migrate {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b avoids the wrap that testing a + b would suffer: with a = max - 1 and b
  // = 2, a exceeds max - 2 and the result stays at max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Returns copies in list order. Items that are no objects, or have no text `kind`, are kept as
// notes; a row without a list gives none.
std::vector<Json> notes_of(const Json& row) {
  std::vector<Json> notes;
  if (!row.is_object()) return notes;
  auto list = row.find("progress_notes");
  if (list == row.end() || !list->is_array()) return notes;
  for (const Json& note : *list) {
    // The comment thread shares the list; its entries are no legacy notes.
    if (note.is_object())
      if (auto kind = note.find("kind"); kind != note.end() && kind->is_string()) {
        const std::string& k = kind->get_ref<const std::string&>();
        if (k == "reply" || k == "comment") continue;
      }
    notes.push_back(note);
  }
  return notes;
}

// The hash covers the compact JSON text, so a changed field or a different order of notes changes
// it.
std::string notes_hash(const Json& value) {
  const auto d = digest::sha256(json_text::compact_dumps(value, false));
  return "sha256:" + text::hex_lower(d.data(), d.size());
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9 and counts as
// 1. A null pointer or a value that is no string counts as 0.
std::uint64_t char_len(const Json* value) {
  if (!value || !value->is_string()) return 0;
  std::uint64_t n = 0;
  for (unsigned char c : value->get_ref<const std::string&>())
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Json census(const graph_store::Rows& rows) {
  Json totals = Json::object();
  std::uint64_t with_notes = 0, notes_total = 0, chars_total = 0;
  Json nodes = Json::array();
  for (const Json& row : rows) {
    const std::string* id = graph_store::entry_id_ref(row);
    // A row without an id is skipped here but still counts in nodes_scanned, which is the size of
    // the whole input.
    if (!id) continue;
    std::vector<Json> notes = notes_of(row);
    if (notes.empty()) continue;
    ++with_notes;
    notes_total += notes.size();
    std::uint64_t chars = 0;
    for (const Json& note : notes) {
      // Such a note is already in the note totals; it only adds no characters.
      if (!note.is_object()) continue;
      auto text = note.find("text");
      auto body = note.find("body");
      // A note with both `text` and `body` counts the sum of the two.
      chars = saturating_add(chars, saturating_add(char_len(text == note.end() ? nullptr : &*text),
                                                   char_len(body == note.end() ? nullptr : &*body)));
    }
    chars_total = saturating_add(chars_total, chars);
    Json entry = Json::object();
    entry["node_id"] = *id;
    entry["notes"] = notes.size();
    entry["chars"] = chars;
    // Hashes the filtered list, so new replies and comments leave a node's hash as it was.
    entry["notes_hash"] = notes_hash(Json(notes));
    nodes.push_back(std::move(entry));
  }
  totals["nodes_scanned"] = rows.size();
  totals["nodes_with_notes"] = with_notes;
  totals["total_notes"] = notes_total;
  totals["total_chars"] = chars_total;
  totals["nodes"] = std::move(nodes);
  return totals;
}

int run_inventory(const std::filesystem::path& graph, bool json) {
  auto rows = graph_store::read_rows(graph);
  if (!rows) {
    std::fputs(fmt::format("jiv-agents backlog-notes: {}\n", rows.error().message()).c_str(), stderr);
    // On a failed read stdout stays empty, and the error goes to stderr with status 1.
    return 1;
  }
  Json totals = census(*rows);
  std::string line =
      json ? json_text::compact_dumps(totals, false) + "\n"
           : fmt::format("backend=sqlite nodes={} with_notes={} notes={} chars={}\n",
                         totals["nodes_scanned"].get<std::uint64_t>(), totals["nodes_with_notes"].get<std::uint64_t>(),
                         totals["total_notes"].get<std::uint64_t>(), totals["total_chars"].get<std::uint64_t>());
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace jiv::backlog::note_migrate
