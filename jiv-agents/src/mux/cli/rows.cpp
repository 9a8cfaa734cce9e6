/*
 * Asks a running server for its agent rows and turns a receipt list into text or JSON. `rows`
 * settles the flags first, so a wrong one ends with code 2 before any request, then passes the
 * verb on and returns the resulting exit code. The formatting is apart from that path:
 * `receipt_text` builds the whole output as a string and `render_receipt` prints it. The field
 * readers accept missing and mistyped values, so an odd row still gives a line.
 */
#include "mux/cli/rows.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "front/cli_args/cli_args.h"
#include "mux/cli/server_axis.h"

namespace jiv::mux_cli::mux_rows {

namespace {

using json_text::Json;

// A value of another type counts as absent, but an empty string is returned as it is.
std::string text_or(const Json& row, const char* key, const std::string& absent) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : absent;
}

bool flag(const Json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

// The workspace pair is [id, name]: a usable name, else the id; no pair is a workspace elsewhere.
std::string squad_word(const Json& row) {
  // `[4, "web"]` gives `web` and `[4, ""]` gives `id 4`. A pair whose id is not an unsigned number
  // gives `~ elsewhere`, even if it has a name.
  const auto it = row.find("squad");
  if (it == row.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number_unsigned()) return "~ elsewhere";
  const Json& name = (*it)[1];
  if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
  return "id " + std::to_string((*it)[0].get<uint64_t>());
}

// Must hold before the pane number is read: null, negative and fractional values all count as
// paneless.
bool has_pane(const Json& row) {
  const auto it = row.find("pane");
  return it != row.end() && it->is_number_unsigned();
}

}  // namespace

std::string receipt_text(const Json& receipts, bool json) {
  if (json) {
    if (!receipts.is_array()) return "[]\n";
    // The replace handler puts a substitute character where a string is not valid UTF-8. The
    // default handler would throw there.
    return receipts.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  std::string out;
  std::size_t count = 0, paneless = 0;
  if (receipts.is_array())
    for (const auto& row : receipts) {
      // Entries that are not objects get no line and are left out of the count too. Three objects,
      // one of them without a pane, end in `rows: 3 (1 paneless)`.
      if (!row.is_object()) continue;
      ++count;
      const bool pane = has_pane(row);
      if (!pane) ++paneless;
      out += text_or(row, "name", "") + " harness=" + text_or(row, "harness", "-") + " squad=" + squad_word(row) +
             " pane=" + (pane ? std::to_string(row["pane"].get<uint64_t>()) : std::string("paneless")) +
             " exited=" + (flag(row, "exited") ? "true" : "false") +
             " tombstone=" + (flag(row, "tombstone") ? "true" : "false") +
             " resumable=" + (flag(row, "resumable") ? "true" : "false") +
             " reason=" + text_or(row, "reason", "would paint") + "\n";
    }
  out += "rows: " + std::to_string(count) + " (" + std::to_string(paneless) + " paneless)\n";
  return out;
}

void render_receipt(const Json& receipts, bool json) { std::fputs(receipt_text(receipts, json).c_str(), stdout); }

int rows(std::span<const std::string> words, const std::optional<std::string>& env) {
  auto taken = front::cli_args::MuxCommon::take(words);
  if (!taken) {
    std::fprintf(stderr, "jiv mux rows: %s\n", taken.error().c_str());
    return 2;
  }
  if (!taken->rest.empty()) {
    std::fprintf(stderr, "jiv mux rows: unknown argument %s (flags: --json, --server)\n", taken->rest[0].c_str());
    return 2;
  }
  auto verb = verb_from_json(R"("AgentRowsGet")");
  if (!verb) {
    std::fprintf(stderr, "jiv mux rows: %s\n", verb.error().c_str());
    return 1;
  }
  // `--server` wins over `--session` when both are given.
  const auto& c = taken->common;
  return run_on_existing_server(c.server ? c.server : c.session, env, c.json, *verb);
}

}  // namespace jiv::mux_cli::mux_rows
