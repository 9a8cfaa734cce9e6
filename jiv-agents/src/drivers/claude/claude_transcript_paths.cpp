/*
 * Finds the transcript file for a session id, given in full or as a prefix, in a store with one
 * directory per project. store_listing collects the .jsonl files one level down, and choose_from
 * picks one by name, content and age. resolve_transcript does this for one id, while
 * claude_transcript_paths returns a resolver that shares a listing among many.
 */
#include "drivers/claude/claude_transcript_paths.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::claude_transcript_paths {

namespace fs = std::filesystem;

namespace {

// True once a line of type "user" or "assistant" is read; a read error before one is a no.
bool conversational(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    auto t = text::trim(line, text::Blanks::Unicode);
    if (t.empty()) continue;
    auto doc = json_text::parse(t);
    // Lines that do not parse or are not objects are passed over, so a damaged line does not hide
    // a later turn.
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("type");
    if (it != doc->end() && it->is_string() && (*it == "user" || *it == "assistant")) return true;
  }
  return false;
}

}  // namespace

std::vector<Hit> store_listing(const fs::path& store) {
  std::vector<Hit> out;
  std::error_code ec;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code pec;
    // An entry that is not a directory sets pec and is skipped, without ending the outer walk.
    for (fs::directory_iterator f(it->path(), pec), fend; !pec && f != fend; f.increment(pec)) {
      std::string name = f->path().filename().string();
      if (!text::valid_utf8(name)) continue;
      if (name.size() < 6 || name.compare(name.size() - 6, 6, ".jsonl") != 0) continue;
      // A further dot in the stem rules a file out: "a.jsonl" stays, "a.b.jsonl" does not.
      if (name.substr(0, name.size() - 6).find('.') != std::string::npos) continue;
      out.push_back({f->path(), name});
    }
  }
  // Directory order is unspecified; sorting makes the first match in choose_from repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.path < b.path; });
  return out;
}

std::optional<fs::path> choose_from(const std::vector<Hit>& hits, const std::string& id) {
  std::vector<const Hit*> matches;
  for (const auto& h : hits)
    if (h.file_name.rfind(id, 0) == 0) matches.push_back(&h);
  if (matches.empty()) return std::nullopt;
  for (const Hit* m : matches)
    if (m->file_name != matches.front()->file_name) return matches.front()->path;  // ambiguous: no file opened
  if (matches.size() == 1) return matches.front()->path;
  // Copies of one session under several projects: the newest that holds a turn.
  std::vector<const Hit*> candidates;
  for (const Hit* m : matches)
    if (conversational(m->path)) candidates.push_back(m);
  // When no copy holds a turn, all the matches compete on age.
  if (candidates.empty()) candidates = matches;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const Hit* c : candidates) {
    std::error_code ec;
    auto t = fs::last_write_time(c->path, ec);
    if (ec) continue;
    // On equal times the earlier path stays, because the comparison is strict.
    if (!best || t > best_time) {
      best = c->path;
      best_time = t;
    }
  }
  return best;
}

std::optional<fs::path> resolve_transcript(const fs::path& store, const std::string& id) {
  if (id.empty()) return std::nullopt;
  return choose_from(store_listing(store), id);
}

Resolver claude_transcript_paths(const fs::path& store) {
  return [store](const std::vector<std::string>& ids) -> Result<std::map<std::string, std::string>, std::string> {
    std::map<std::string, std::string> out;
    if (ids.empty()) return out;
    auto listing = store_listing(store);
    for (const auto& id : ids) {
      if (id.empty()) continue;
      auto found = choose_from(listing, id);
      // A file made since the first listing is caught by a fresh one.
      if (!found) found = choose_from(store_listing(store), id);
      // An id without a match is left out of the map; it is not an error.
      if (found) out[id] = text::utf8_lossy(found->string());
    }
    return out;
  };
}

}  // namespace jiv::claude_transcript_paths
