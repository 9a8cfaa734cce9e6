/*
 * Works out which nodes are held up by operator questions that are still open. `held_map` gathers
 * the journal texts in the order of `question_journals`, and `held_rows` folds them into the last
 * row per question and a set of closed ids. From the open questions it then keeps the oldest for
 * each node they block. The order of the texts matters, because a later row for a question
 * replaces an earlier one.
 */
#include "needs/held/held.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::needs {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The row that currently stands for a question. `seconds` is 0 when the stamp cannot be read,
// which places the question before dated ones.
struct Asked {
  std::uint64_t seconds = 0;
  std::string ts;
  Json data;
};

bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

std::string first_line_cut(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // At most 80 characters, counted as code points.
  size_t chars = 0, i = 0;
  // Takes a lead byte and then its continuation bytes (10xxxxxx), so the cut falls between
  // characters: 100 two-byte letters come out as 80 letters in 160 bytes.
  while (i < line.size() && chars < 80) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return line.substr(0, i);
}

}  // namespace

std::optional<std::uint64_t> row_seconds(std::string_view ts) {
  if (auto s = time_text::rfc3339_like_to_secs(ts)) return s;
  // Stamps with an odd zone or fraction still order by their wall-clock part.
  if (ts.size() < 19 || (ts.size() > 19 && (static_cast<unsigned char>(ts[19]) & 0xC0) == 0x80)) return std::nullopt;
  // Keeps "2026-03-01T10:00:00" and reads it as UTC, whatever zone followed. The array has no
  // terminating NUL, so the view is given its length of 20.
  char utc[20];
  std::memcpy(utc, ts.data(), 19);
  utc[19] = 'Z';
  return time_text::rfc3339_like_to_secs(std::string_view(utc, sizeof utc));
}

std::vector<fs::path> question_journals(const fs::path& state_root, const fs::path& cwd) {
  return {paths::space_dir(cwd) / "events.jsonl", state_root / "events.jsonl", state_root / "questions.jsonl"};
}

std::vector<HeldRow> held_rows(const std::vector<std::string>& texts) {
  std::map<std::string, Asked> rows;
  std::set<std::string> closed;
  for (const auto& text : texts) {
    size_t start = 0;
    // `<=` together with `size() + 1` as the end value lets a last line without a newline be read
    // once and then stops the loop.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      start = end == std::string::npos ? text.size() + 1 : end + 1;
      // A cheap test that spares most other rows the JSON parse. It also lets
      // "operator_question_closed" through, as that contains the shorter name; the exact type is
      // compared below.
      if (blank(line) || line.find("operator_question") == std::string_view::npos) continue;
      auto row = json_text::parse(line);
      if (!row || !row->is_object()) continue;
      auto type_it = row->find("type");
      std::string type = type_it != row->end() && type_it->is_string() ? type_it->get<std::string>() : "";
      Json data = row->contains("data") ? (*row)["data"] : Json::object();
      auto ts_it = row->find("ts");
      std::string ts = ts_it != row->end() && ts_it->is_string() ? ts_it->get<std::string>() : "";
      const Json* qid = data.is_object() && data.contains("question_id") ? &data["question_id"] : nullptr;
      if (type == "operator_question") {
        if (!qid || !qid->is_string()) continue;
        // Copied out before `data` is moved, because `qid` points into `data`.
        std::string id = qid->get<std::string>();
        // The last row read for a question wins, whatever its time.
        rows[id] = Asked{row_seconds(ts).value_or(0), ts, std::move(data)};
      } else if (type == "operator_question_closed") {
        // Closed ids are applied after all texts are read, so a closing row counts even when it
        // comes before its question or from another journal. Asking again under the same id does
        // not reopen it.
        if (qid && qid->is_string()) closed.insert(qid->get<std::string>());
      }
    }
  }
  struct Best {
    std::string question_id, question, ts;
    std::uint64_t seconds = 0;
  };
  std::map<std::string, Best> best;
  for (const auto& [id, asked] : rows) {
    if (closed.count(id)) continue;
    if (!asked.data.is_object()) continue;
    auto blocks = asked.data.find("blocks");
    if (blocks == asked.data.end() || !blocks->is_array()) continue;
    auto q = asked.data.find("question");
    std::string question = q != asked.data.end() && q->is_string() ? first_line_cut(q->get<std::string>()) : "";
    for (const auto& node : *blocks) {
      if (!node.is_string()) continue;
      // If "q-a" asked at 200 and "q-b" at 100 both block "n1", "q-a" is entered first and "q-b"
      // then replaces it.
      auto [it, fresh] = best.try_emplace(node.get<std::string>());
      // The oldest open question holds a node; equal times go to the smaller id.
      if (fresh || asked.seconds < it->second.seconds ||
          (asked.seconds == it->second.seconds && id < it->second.question_id))
        it->second = Best{id, question, asked.ts, asked.seconds};
    }
  }
  std::vector<HeldRow> out;
  for (auto& [node, b] : best) out.push_back(HeldRow{node, b.question_id, b.question, b.ts, b.seconds});
  // One question may hold several nodes, and those rows compare equal. The stable sort leaves them
  // in the node order of the map.
  std::stable_sort(out.begin(), out.end(), [](const HeldRow& a, const HeldRow& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.question_id < b.question_id;
  });
  return out;
}

std::map<std::string, std::string> held_map(const fs::path& state_root, const fs::path& cwd) {
  std::vector<std::string> texts;
  for (const auto& j : question_journals(state_root, cwd))
    texts.push_back(event_store::journal_text(j, {"operator_question", "operator_question_closed"}));
  std::map<std::string, std::string> out;
  // `held_rows` gives one row per node, so no `emplace` meets an existing key.
  for (auto& r : held_rows(texts)) out.emplace(std::move(r.node), std::move(r.question_id));
  return out;
}

}  // namespace jiv::needs
