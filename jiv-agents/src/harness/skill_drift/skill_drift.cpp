/*
 * Finds skill text that a session still carries from its last compaction but that no longer
 * matches the SKILL.md on disk, and words the result for a page. Transcript lines go through
 * Scan::line in file order, because an accepted attachment replaces the carried set and empties
 * the list of later loads. Scan::value then does the file reads and yields the JSON reading.
 * reading_of decides from the transcript outcome and harness whether there is anything to measure,
 * and lines turns a finished reading into text.
 */
#include "harness/skill_drift/skill_drift.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/json_text/shared_line.h"
#include "base/text/text.h"
#include "checkin/records/own_transcript.h"
#include "os/safe_read/safe_read.h"

namespace jiv::skill_drift {

namespace {

using json_text::Json;

// 31 bytes with its trailing space, the same number value() tests as a literal, so the two change
// together.
constexpr std::string_view kCarriedPrefix = "Base directory for this skill: ";
// Starts with the blank line and stops before the closing bracket, so a cut here also drops the
// line feeds and whatever follows the word "compaction".
constexpr std::string_view kTruncated = "\n\n[... skill content truncated for compaction";

// Null for a non-object, a missing key or a non-string value. The pointer leads into `obj`, so it
// holds only while that object lives unchanged.
const std::string* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The skill file's body: after a closed front matter (and the one line feed
// after it), trimmed; else the whole file as it is.
std::string file_body(const std::string& file) {
  if (file.rfind("---\n", 0) == 0) {
    // The search starts at the line feed that ends the opening fence, so an empty front matter
    // closes too: in "---\n---\nBody" close is 3, after goes from 7 to 8, and "Body" is left.
    auto close = file.find("\n---", 3);
    if (close != std::string::npos) {
      std::size_t after = close + 4;
      if (after < file.size() && file[after] == '\n') ++after;
      return std::string(text::trim(std::string_view(file).substr(after), text::Blanks::Unicode));
    }
  }
  return file;
}

}  // namespace

Json unmeasured_json(std::string_view reason) {
  Json out = Json::object();
  out["unmeasured"] = std::string(reason);
  out["carried"] = nullptr;
  out["stale"] = Json::array();
  return out;
}

void Scan::line(json_text::SharedLine& shared) {
  std::string_view line = shared.line();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A row with this word anywhere is handled here alone, even when it also holds a tool call. The
  // text test comes first so that most rows are never parsed.
  if (shared.contains("invoked_skills")) {
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) return;
    auto att = row->find("attachment");
    if (att == row->end() || !att->is_object()) return;
    const std::string* type = string_member(*att, "type");
    auto skills = att->find("skills");
    if (!type || *type != "invoked_skills" || skills == att->end() || !skills->is_array()) return;
    // Reached only after the row has passed all the shape checks; a malformed attachment therefore
    // leaves the earlier compaction's state standing.
    carried_.clear();
    for (const auto& s : *skills) {
      const std::string* name = string_member(s, "name");
      const std::string* content = string_member(s, "content");
      if (name && content) carried_.emplace_back(*name, *content);
    }
    const std::string* ts = string_member(*row, "timestamp");
    compacted_at_ = ts ? Json(*ts) : Json(nullptr);
    // A load before this compaction says nothing about the copy now carried, so only later calls
    // may excuse a skill from comparison.
    loaded_.clear();
  } else if (shared.contains("tool_use") && shared.contains("\"tool_use\"") &&
             (shared.contains("Skill") || shared.contains("\\u"))) {
    // Only a Skill call counts, and its name stands in the row as written
    // unless the row escapes it; any other tool call is not parsed. A row
    // without the bare word, which the pass has mostly asked already, has no
    // quoted one either.
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) return;
    const std::string* type = string_member(*row, "type");
    auto side = row->find("isSidechain");
    // Sidechain calls load the skill elsewhere, not into this session's context. A missing or
    // non-boolean flag counts as the main chain.
    if (!type || *type != "assistant" || (side != row->end() && side->is_boolean() && side->get<bool>())) return;
    auto msg = row->find("message");
    if (msg == row->end() || !msg->is_object()) return;
    auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return;
    for (const auto& block : *content) {
      const std::string* btype = string_member(block, "type");
      const std::string* bname = string_member(block, "name");
      if (!btype || *btype != "tool_use" || !bname || *bname != "Skill") continue;
      auto input = block.find("input");
      if (input == block.end()) continue;
      if (const std::string* skill = string_member(*input, "skill")) loaded_.push_back(*skill);
    }
  }
}

// Reads the files afresh on each call, so two calls on one scan can differ. `carried` counts the
// skills compared, including those whose file can't be read, but not those loaded again or without
// the expected header.
Json Scan::value() const {
  std::uint64_t count = 0;
  Json stale = Json::array();
  for (const auto& [name, content] : carried_) {
    if (std::find(loaded_.begin(), loaded_.end(), name) != loaded_.end()) continue;
    if (content.size() < 31 || content.rfind(kCarriedPrefix, 0) != 0) continue;
    std::string_view rest = std::string_view(content).substr(kCarriedPrefix.size());
    auto blank = rest.find("\n\n");
    if (blank == std::string_view::npos) continue;
    std::filesystem::path dir{std::string(rest.substr(0, blank))};
    std::string_view text = rest.substr(blank + 2);
    ++count;
    auto file = dir / "SKILL.md";
    auto read = safe_read::read_regular(file, safe_read::kConfigCap);
    const char* reason = nullptr;
    if (!read) {
      reason = "file gone";
    } else {
      // Only the part before the marker can be compared with the file.
      if (auto cut = text.find(kTruncated); cut != std::string_view::npos) text = text.substr(0, cut);
      text = text::trim(text, text::Blanks::Unicode);
      // A prefix test, not equality, since the carried text may have been cut short: "Step one."
      // matches a body of "Step one.\nStep two.".
      if (file_body(*read).rfind(text, 0) != 0) reason = "text drift";
    }
    if (!reason) continue;
    Json row = Json::object();
    row["name"] = name;
    row["file"] = file.string();
    row["reason"] = reason;
    stale.push_back(std::move(row));
  }
  Json out = Json::object();
  out["compacted_at"] = compacted_at_;
  out["carried"] = count;
  out["stale"] = std::move(stale);
  return out;
}

Json fold(std::string_view transcript) {
  Scan scan;
  json_text::scan_lines(transcript, scan);
  return scan.value();
}

std::variant<Json, std::string> reading() { return reading_of(lead_checkin::own_transcript()); }

std::variant<Json, std::string> reading_of(const lead_checkin::TranscriptOutcome& transcript) {
  return reading_of(transcript, nullptr);
}

// A failure stays a string while an unmeasured transcript becomes JSON, so callers can tell the
// two apart.
std::variant<Json, std::string> reading_of(const lead_checkin::TranscriptOutcome& transcript, const Scan* scanned) {
  if (auto* failure = std::get_if<std::string>(&transcript)) return *failure;
  if (auto* u = std::get_if<lead_checkin::TranscriptUnmeasured>(&transcript)) return unmeasured_json(u->reason);
  const auto& found = std::get<lead_checkin::OwnTranscript>(transcript);
  if (found.harness == "codex") return unmeasured_json("codex carries no invoked_skills attachments");
  if (found.harness != "claude")
    return unmeasured_json("the " + found.harness + " transcript carries no invoked_skills attachments");
  // The caller must have fed `scanned` the lines of this same transcript; nothing here checks it.
  return scanned ? scanned->value() : fold(found.text);
}

std::vector<std::string> lines(const std::vector<lead_checkin::Reading>& readings) {
  const lead_checkin::Reading* r = lead_checkin::find_reading(readings, "skill_drift");
  if (!r) return {};
  if (!r->ok) return {lead_checkin::failure_line(*r)};
  const Json& v = r->value;
  if (lead_checkin::is_unmeasured(v)) return {"skill drift: unmeasured (" + v["unmeasured"].get<std::string>() + ")"};
  const std::string* compacted = string_member(v, "compacted_at");
  // Must come before the stale check, whose lines quote the timestamp.
  if (!compacted) return {"skill drift: none (no compaction in this session)"};
  auto stale = v.find("stale");
  if (stale != v.end() && stale->is_array() && !stale->empty()) {
    std::vector<std::string> out;
    for (const auto& s : *stale) {
      const std::string* name = string_member(s, "name");
      const std::string* file = string_member(s, "file");
      std::string n = name ? *name : "";
      out.push_back("skill drift: " + n + " text carried since the " + *compacted +
                    " compaction no longer matches " + (file ? *file : ""));
      out.push_back("  remedy: run the Skill tool with " + n +
                    " again before you act on its steps; a step you remember from it may be retired.");
    }
    return out;
  }
  auto carried = v.find("carried");
  // Any non-negative integer counts, however the value was made: a count built
  // in this process is signed, one read back from text unsigned.
  const bool counted = carried != v.end() && (carried->is_number_unsigned() ||
                                              (carried->is_number_integer() && carried->get<std::int64_t>() >= 0));
  std::string n = counted ? carried->dump() : "0";
  return {"skill drift: none (" + n + " skill bodies carried since " + *compacted + " match their files)"};
}

}  // namespace jiv::skill_drift
