#include "gates/delivery_receipt/delivery_receipt.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "gates/acceptance/shared_rules.h"
#include "home/paths/paths.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/handoffs_dir.h"

namespace jiv::delivery_completion {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

constexpr const char* kVerdictType = "delivery_verdict_evaluated";
// A journal read as text when its store cannot answer is read up to this size.
constexpr std::size_t kJournalTextCap = std::size_t{256} << 20;

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

bool is_str(const J& o, const char* key) { return o.contains(key) && o.at(key).is_string(); }
const std::string& str(const J& o, const char* key) { return o.at(key).get_ref<const std::string&>(); }

bool string_list(const J& o, const char* key) {
  if (!o.contains(key) || !o.at(key).is_array()) return false;
  const auto& a = o.at(key);
  return std::all_of(a.begin(), a.end(), [](const J& e) { return e.is_string(); });
}

bool list_of(const J& o, const char* key, bool (*each)(const J&)) {
  if (!o.contains(key) || !o.at(key).is_array()) return false;
  const auto& a = o.at(key);
  return std::all_of(a.begin(), a.end(), each);
}

// An object holding exactly `keys`, each of them a string.
bool strings_only(const J& o, std::initializer_list<const char*> keys) {
  return o.is_object() && o.size() == keys.size() &&
         std::all_of(keys.begin(), keys.end(), [&](const char* k) { return is_str(o, k); });
}

bool reads_as_binding(const J& b) { return strings_only(b, {"deliverable_id", "evidence_id"}); }

bool reads_as_requirement(const J& r) {
  static constexpr const char* kTexts[] = {"deliverable_id", "evidence_id", "subject_kind", "subject_id", "result"};
  return r.is_object() && r.size() == 8 &&
         std::all_of(std::begin(kTexts), std::end(kTexts), [&](const char* k) { return is_str(r, k); }) &&
         string_list(r, "producers") && string_list(r, "source_revisions") && string_list(r, "diagnostics");
}

// The verdict record read strictly: every listed key but `session_id` present,
// none other, each of its type.
bool reads_as_verdict(const J& v) {
  if (!v.is_object()) return false;
  const bool has_session = v.contains("session_id");
  if (has_session && !v.at("session_id").is_string() && !v.at("session_id").is_null()) return false;
  return v.size() == 8u + (has_session ? 1u : 0u) && is_str(v, "evaluator_version") &&
         is_str(v, "work_order_node_id") && is_str(v, "attempt_id") && is_str(v, "aggregate") &&
         v.contains("fact_revision") && list_of(v, "required_requirements", reads_as_binding) &&
         list_of(v, "requirements", reads_as_requirement) && string_list(v, "diagnostics");
}

bool nonblank_entries(const J& list) {
  return !list.empty() &&
         std::all_of(list.begin(), list.end(), [](const J& e) { return !blank(e.get_ref<const std::string&>()); });
}

// What one pass over a candidate line's text tells without building it.
enum class Screen { skip, stop, read_whole };

// Most candidates are other sessions' verdicts. A line of the plain shape is
// judged from the few strings it names (its type, its source and its data's
// session), each the value the whole read would give, and the rest of it is
// only read past; the session's own line, and any line not of that shape, are
// read whole.
Screen screen(std::string_view line, const std::string& session_id) {
  static constexpr std::array<std::string_view, 2> kEnvelope{"type", "source"};
  static constexpr std::array<std::string_view, 1> kSession{"session_id"};
  std::array<std::optional<std::string_view>, 2> envelope{};
  std::array<std::optional<std::string_view>, 1> session{};
  if (!json_text::pick_top_and_inner_fields(line, kEnvelope, envelope, "data", kSession, session))
    return Screen::read_whole;
  if (envelope[0] != kVerdictType || envelope[1] != "target") return Screen::skip;
  if (!session[0]) return Screen::stop;
  return *session[0] == session_id ? Screen::read_whole : Screen::skip;
}

// Parses a journal line, noting whether any object in it names a key twice
// (the parser keeps only one of them, which a strict reading must not accept).
J parse_noting_repeats(std::string_view line, bool& repeated) {
  std::vector<std::set<std::string>> open;
  repeated = false;
  return J::parse(
      line,
      [&](int, J::parse_event_t ev, J& parsed) {
        if (ev == J::parse_event_t::object_start) open.emplace_back();
        if (ev == J::parse_event_t::object_end && !open.empty()) open.pop_back();
        if (ev == J::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
          repeated = true;
        return true;
      },
      false);
}

// The journal's verdict lines, newest first: from its store when there is one
// that answers, else from its text; none when neither can be read.
std::optional<std::vector<std::string>> verdict_lines_newest_first(const fs::path& journal) {
  std::error_code ec;
  if (fs::exists(journal, ec)) (void)event_store::import_all(journal);
  if (auto store = event_store::try_store_path(journal); store && fs::exists(*store, ec)) {
    if (auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({kVerdictType}))) {
      std::vector<std::string> lines;
      lines.reserve(rows->size());
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) lines.push_back(std::move(it->line));
      return lines;
    }
  }
  auto text = safe_read::read_regular(journal, kJournalTextCap);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace

bool valid_passed_requirement(const J& r) {
  if (!reads_as_requirement(r)) return false;
  static const std::set<std::string> kKinds = {"probe",    "review",      "effect",        "artifact",
                                               "approval", "deliverable", "acknowledgment"};
  return !blank(str(r, "deliverable_id")) && !blank(str(r, "evidence_id")) && !blank(str(r, "subject_id")) &&
         kKinds.count(str(r, "subject_kind")) > 0 && str(r, "result") == "passed" &&
         nonblank_entries(r.at("producers")) && nonblank_entries(r.at("source_revisions")) &&
         r.at("diagnostics").empty();
}

std::vector<std::string> verdict_rejection_diagnostics(const J& v) {
  if (!reads_as_verdict(v)) return {};
  std::vector<std::string> lines = acceptance_evidence::verdict_diagnostic_lines(v.at("diagnostics"));
  // Only a row's result and its own diagnostics are shown: a row failing on
  // another condition alone leaves no line.
  for (const auto& r : v.at("requirements")) {
    if (str(r, "result") == "passed" && r.at("diagnostics").empty()) continue;
    std::string producers, diagnostics;
    for (const auto& p : r.at("producers")) producers += (producers.empty() ? "" : ",") + p.get<std::string>();
    for (const auto& d : r.at("diagnostics")) diagnostics += (diagnostics.empty() ? "" : ", ") + d.get<std::string>();
    lines.push_back(str(r, "deliverable_id") + "/" + str(r, "evidence_id") + " result=" + str(r, "result") +
                    " producers=[" + (producers.empty() ? "none" : producers) + "]: " +
                    (diagnostics.empty() ? "no diagnostic supplied" : diagnostics));
  }
  return lines;
}

bool append(const fs::path& journal, const nlohmann::ordered_json& event) {
  if (auto r = claims::append_event_line(journal, event); !r) {
    std::fprintf(stderr, "delivery completion: append %s failed: %s\n", journal.c_str(), r.error().c_str());
    return false;
  }
  return true;
}

bool strict_passed_verdict(const J& v, std::string_view fact_revision, bool repeated_key) {
  if (repeated_key || !reads_as_verdict(v)) return false;
  if (str(v, "evaluator_version") != "delivery-evaluator.v1" || blank(str(v, "work_order_node_id")) ||
      blank(str(v, "attempt_id")) || str(v, "aggregate") != "passed")
    return false;
  if (!v.at("fact_revision").is_string() || str(v, "fact_revision") != fact_revision) return false;
  const J& required = v.at("required_requirements");
  const J& rows = v.at("requirements");
  if (required.empty() || rows.size() != required.size()) return false;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < required.size(); ++i) {
    const std::string &d = str(required[i], "deliverable_id"), &e = str(required[i], "evidence_id");
    if (blank(d) || blank(e)) return false;
    if (str(rows[i], "deliverable_id") != d || str(rows[i], "evidence_id") != e) return false;
    if (!seen.emplace(d, e).second) return false;
    if (!valid_passed_requirement(rows[i])) return false;
  }
  return v.at("diagnostics").empty();
}

std::optional<DeliveryReceipt> selected_receipt(const fs::path& journal,
                                                const std::optional<std::string>& expected_node,
                                                const std::string& session_id) {
  auto lines = verdict_lines_newest_first(journal);
  if (!lines) return std::nullopt;
  for (const auto& line : *lines) {
    const Screen seen = screen(line, session_id);
    if (seen == Screen::skip) continue;
    if (seen == Screen::stop) return std::nullopt;
    // The plain read takes the values the noting one takes (a repeated key keeps
    // its last value); only the line that decides is read again for repeats.
    J j = J::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (!is_str(j, "type") || str(j, "type") != kVerdictType || !is_str(j, "source") || str(j, "source") != "target")
      continue;
    // A recorded verdict that names no session cannot be told apart from this
    // session's own: the search ends rather than reach past it. One such line in
    // a shared journal thus holds every session's finalize; it fails closed, and
    // the stop hook retries.
    if (!j.contains("data") || !j.at("data").is_object() || !is_str(j.at("data"), "session_id")) return std::nullopt;
    const J& data = j.at("data");
    if (str(data, "session_id") != session_id) continue;
    // The session's newest verdict decides alone.
    if (!is_str(data, "fact_revision")) return std::nullopt;
    const std::string& fact = str(data, "fact_revision");
    bool repeated = false;
    (void)parse_noting_repeats(line, repeated);
    if (!strict_passed_verdict(data, fact, repeated)) return std::nullopt;
    const std::string& node = str(data, "work_order_node_id");
    if (expected_node && *expected_node != node) return std::nullopt;
    DeliveryReceipt r{node, str(data, "attempt_id"), fact, {}};
    r.reference = "jiv-delivery://" + r.node + "/" + r.attempt + "/" + r.fact_revision;
    return r;
  }
  return std::nullopt;
}

Result<std::string, std::string> write_receipt_handoff(const fs::path& dir, const std::string& session_id,
                                                       const DeliveryReceipt& receipt) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::make_unexpected(ec.message());
  // The id comes from the hook payload: only letters, digits, "-" and "_" reach
  // the file name, so no id can name a place outside the directory.
  std::string id;
  for (std::size_t i = 0; i < session_id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(session_id[i]);
    const bool keep = std::isalnum(c) != 0 && c < 0x80;
    id += keep || c == '-' || c == '_' ? static_cast<char>(c) : '_';
    // One "_" for a whole multi-byte character.
    if (c >= 0xC0)
      while (i + 1 < session_id.size() && (static_cast<unsigned char>(session_id[i + 1]) & 0xC0) == 0x80) ++i;
  }
  const fs::path file = dir / finalize::dated_note_name(time_text::now(), id, "-delivery.md");
  std::string doc = "# generic delivery receipt\n\n";
  doc += "- session: `" + session_id + "`\n";
  doc += "- node: `" + receipt.node + "`\n";
  doc += "- attempt: `" + receipt.attempt + "`\n";
  doc += "- fact_revision: `" + receipt.fact_revision + "`\n";
  doc += "- receipt: " + receipt.reference + "\n";
  if (auto w = atomic_file::write_file_atomic(file, doc, 0644); !w)
    return tl::make_unexpected(w.error().code.message());
  return text::utf8_lossy(file.string());
}

bool emit_terminal(const fs::path& first, const fs::path& second, const std::string& session_id,
                   const std::string& message) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["session_id"] = session_id;
  data["reason"] = "DoneDelivery";
  data["message"] = message;
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["ts"] = time_text::rfc3339_seconds(time_text::now());
  event["type"] = "termination";
  event["source"] = "hook";
  event["data"] = std::move(data);
  const bool recorded = append(first, event);
  if (!paths::components_equal(first, second)) append(second, event);
  return recorded;
}

}  // namespace jiv::delivery_completion
