/*
 * Carries out the command-line verbs that import, list, export and prune a journal's store, each
 * printing one JSON value on standard output and returning 0, or an error line on standard error
 * and 1. Each verb dereferences the options it needs without a check, so the option parser must
 * have set them before the call. Listing has the most paths: it may print only the store's path,
 * hand over to a projection, read the plain journal, or import first and then query.
 */
#include <sys/stat.h>

#include <cstdio>

#include "base/text/text.h"
#include "doctor/event_cli/event_cli.h"
#include "journal/event_store/import.h"
#include "journal/event_store/maintenance.h"
#include "journal/event_store/query.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

// A stat that fails for whatever reason, a forbidden directory included, counts as absent.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The journal's plain lines, for a journal that never had a store: blank lines
// left out, a "\r" before the line feed dropped, the rest untrimmed.
Json legacy_lines(const fs::path& journal) {
  Json out = Json::array();
  auto text = safe_read::read_regular(journal, safe_read::kStoreDocCap);
  // A journal that cannot be read gives the same empty array as one without lines.
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Only a line that a line feed ended loses its "\r": "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line, text::Blanks::Unicode).empty()) continue;
    out.push_back(text::utf8_lossy(line));
  }
  return out;
}

// The query is one JSON document on standard input; it is parsed here, and read_projection judges
// what it asks for.
int projection(const Options& o, const fs::path& journal) {
  auto input = safe_read::read_request("standard input could not be read");
  if (!input) {
    std::fprintf(stderr, "read query: %s\n", input.error().c_str());
    return 1;
  }
  std::string error;
  auto query = json_text::parse(*input, &error);
  if (!query) {
    std::fprintf(stderr, "event read refused: %s\n", error.c_str());
    return 1;
  }
  auto rows = read_projection(journal, *projection_name(*o.projection), *query);
  if (!rows) {
    std::fprintf(stderr, "event read refused: %s\n", rows.error().c_str());
    return 1;
  }
  Json out = Json::object();
  out["projection"] = *o.projection;
  out["rows"] = std::move(*rows);
  print_result(out);
  return 0;
}

}  // namespace

int import_verb(const Options& o) {
  auto r = event_store::import_all(*o.events);
  if (!r) return fail(r.error().text);
  Json out = Json::object();
  out["success"] = true;
  out["store"] = display(r->store);
  out["ingested"] = r->rows_inserted;
  out["corrupt"] = r->corrupt_json_lines;
  out["coalesced"] = r->observed_lines;
  print_result(out);
  return 0;
}

// The order of the checks decides which option wins: the store path before a projection, and the
// legacy lines before `no_import` when both are set and no store exists.
int rows_verb(const Options& o) {
  const fs::path journal = *o.events;
  if (o.store_path_only || o.projection) {
    if (o.store_path_only) {
      auto store = event_store::store_path(journal);
      if (!store) return fail(store.error());
      Json out = Json::object();
      out["store"] = display(*store);
      print_result(out);
      return 0;
    }
    return projection(o, journal);
  }
  struct stat st {};
  const bool journal_exists = ::stat(journal.c_str(), &st) == 0;
  if (journal_exists && !S_ISREG(st.st_mode)) return fail(display(journal) + " is not a regular file");
  auto store = event_store::store_path(journal);
  if (!store) return fail(store.error());
  const bool store_exists = path_exists(*store);
  // Nothing recorded yet is a normal state, so it prints an empty array and succeeds.
  if (!journal_exists && !store_exists) {
    print_result(Json::array());
    return 0;
  }
  if (o.legacy_fallback && !store_exists) {
    print_result(legacy_lines(journal));
    return 0;
  }
  if (o.no_import && !store_exists) {
    print_result(Json::array());
    return 0;
  }
  // The import's result is dropped on purpose of the cast: when it fails, the rows already in the
  // store are still listed, and only a failing query ends the verb with an error.
  if (!o.no_import) (void)event_store::import_all(journal);
  event_store::EventQuery q;
  q.types = o.types;
  q.include_rejected = o.include_rejected;
  auto rows = event_store::query_events(journal, q);
  if (!rows) return fail(rows.error().text);
  Json out = Json::array();
  // Rows go out as strings holding the stored line, not as parsed objects.
  for (auto& r : *rows) out.push_back(text::utf8_lossy(r.line));
  print_result(out);
  return 0;
}

int export_verb(const Options& o) {
  const fs::path journal = *o.events;
  auto store = event_store::store_path(journal);
  // A path that can have no store is refused before the export starts.
  if (!store) return fail(store.error());
  auto n = event_store::export_jsonl(journal, *o.out);
  if (!n) return fail(n.error());
  Json out = Json::object();
  out["success"] = true;
  out["store"] = display(*store);
  out["exported"] = *n;
  out["path"] = display(*o.out);
  out["snapshot"] = true;
  print_result(out);
  return 0;
}

int prune_verb(const Options& o) {
  auto r = event_store::gc_ephemeral(*o.events, *o.cutoff_ms, o.dry_run);
  if (!r) return fail(r.error());
  Json out = Json::object();
  out["scanned"] = r->scanned;
  out["malformed"] = r->malformed;
  out["expired"] = r->expired;
  print_result(out);
  return 0;
}

}  // namespace jiv::event_cli
