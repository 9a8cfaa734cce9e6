#include "needs/distress/distress.h"

#include <array>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/transcript_tail.h"
#include "needs/distress/help_router.h"
#include "base/digest/short_hash.h"

namespace jiv::distress {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kFieldChars = 500;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::array<std::size_t, 3> kTurnWindows{kMiB, 4 * kMiB, 16 * kMiB};
constexpr std::array<std::size_t, 4> kCancelWindows{kMiB, 4 * kMiB, 16 * kMiB, 64 * kMiB};

std::string first_chars(std::string_view s, std::size_t n) {
  return std::string(text::first_code_points(s, n));
}

std::optional<nlohmann::json> entry_of(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

const nlohmann::json* at_pointer(const nlohmann::json& j, const char* pointer) {
  auto ptr = nlohmann::json::json_pointer(pointer);
  if (!j.is_object() || !j.contains(ptr)) return nullptr;
  return &j.at(ptr);
}

const std::string* string_at(const nlohmann::json& j, const char* pointer) {
  const auto* v = at_pointer(j, pointer);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The role of one entry and its text; entries that carry their message in a
// payload object are read from it.
std::pair<std::string, std::string> turn_role_and_text(const nlohmann::json& entry) {
  if (const auto* role = string_at(entry, "/payload/role")) {
    std::string out;
    if (const auto* content = at_pointer(entry, "/payload/content"); content && content->is_array()) {
      bool first = true;
      for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto t = item.find("text");
        if (t == item.end() || !t->is_string()) continue;
        if (!first) out.push_back(' ');
        out += t->get_ref<const std::string&>();
        first = false;
      }
    }
    return {*role, out};
  }
  std::string role;
  if (const auto* message_role = at_pointer(entry, "/message/role")) {
    if (message_role->is_string()) role = message_role->get<std::string>();
  } else if (const auto* top = string_at(entry, "/role")) {
    role = *top;
  }
  return {role, loopcheck::intent::extract_assistant_text(entry)};
}

bool user_entry_in(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (auto j = entry_of(line); j && turn_role_and_text(*j).first == "user") return true;
  return false;
}

// The tail's lines, the window growing until it holds a user entry.
template <std::size_t N>
std::vector<std::string> tail_to_a_user_entry(const fs::path& transcript, const std::array<std::size_t, N>& windows) {
  std::vector<std::string> lines;
  for (std::size_t w : windows) {
    lines = loopcheck::intent::read_tail_lines(transcript, w);
    if (lines.size() >= 2 && user_entry_in(lines)) break;
  }
  return lines;
}

std::string hash_key(std::string_view bytes) {
  std::uint64_t h = digest::sip_hash13(0, 0, bytes);
  std::array<unsigned char, 8> be{};
  for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<unsigned char>(h >> (56 - 8 * i));
  return "hash-" + text::hex_lower(be.data(), be.size());
}

}  // namespace

std::optional<Found> scan_and_emit(const fs::path&, const fs::path&, const fs::path&, std::string_view,
                                   const std::optional<std::string>&, const std::optional<std::string>&,
                                   const fs::path&, const std::optional<std::string>&) {
  return std::nullopt;
}

std::optional<std::uint64_t> emit_help_distress_blocked(const fs::path& events, const fs::path& global,
                                                        const fs::path& cwd, std::string_view run_id,
                                                        const std::optional<std::string>& node,
                                                        const std::optional<std::string>& harness,
                                                        const HelpDistress& d, std::string_view turn_key) {
  const std::string class_word(event_rows::help_class_name(d.help_class));
  const std::string turn = first_chars(turn_key, kFieldChars);
  if (event_rows::blocked_distress_already_emitted(events, run_id, d.help_class, turn)) return std::nullopt;
  const std::uint64_t rung = event_rows::blocked_rung(events, run_id, d.help_class);

  Json data = Json::object();
  data["reason"] = first_chars(d.reason, kFieldChars);
  data["kind"] = d.kind == DistressKind::help ? "help" : "result_blocked";
  data["class"] = class_word;
  data["turn"] = turn;
  data["rung"] = rung;
  if (d.evidence) data["evidence"] = first_chars(*d.evidence, kFieldChars);
  Json row = Json::object();
  row["ts"] = time_text::now_rfc3339_ms();
  row["v"] = 1;
  row["type"] = "blocked";
  row["source"] = "target";
  row["run"] = std::string(run_id);
  row["data"] = std::move(data);
  if (node) row["node"] = *node;
  if (harness) row["harness"] = *harness;

  if (auto ok = claims::append_event_line(events, row); !ok) {
    std::fprintf(stderr, "loop-check: blocked write to %s failed (non-fatal): %s\n", events.c_str(),
                 ok.error().c_str());
    return std::nullopt;
  }
  if (global != events)
    if (auto ok = claims::append_event_line(global, row); !ok)
      std::fprintf(stderr, "loop-check: blocked mirror to %s failed (non-fatal): %s\n", global.c_str(),
                   ok.error().c_str());

  std::vector<std::string> push{"doctor", "event", "push-parent", "--type", "blocked",
                                "--run",  std::string(run_id), "--reason", d.reason};
  if (node) {
    push.emplace_back("--node");
    push.push_back(*node);
  }
  if (auto pushed = loopcheck::bounded_run::bounded_read(loopcheck::loopcheck_jiv_bin(), push, cwd,
                                                          "blocked_parent_push", std::chrono::seconds(15));
      !pushed)
    loopcheck::bounded_run::log_bounded_read_error("blocked parent push skipped (non-fatal)", pushed.error());

  help_router::route_emitted_distress(cwd, run_id, node, d.help_class, d.reason, d.evidence, rung, turn_key);
  return rung;
}

std::optional<std::string> stopping_turn_key(const fs::path& transcript) {
  const auto lines = tail_to_a_user_entry(transcript, kTurnWindows);
  if (lines.empty()) return std::nullopt;
  std::optional<std::string> turn_id, entry_id;
  std::vector<std::string> texts;  // newest first
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto j = entry_of(*it);
    if (!j) continue;
    if (!turn_id)
      for (const char* p : {"/payload/internal_chat_message_metadata_passthrough/turn_id", "/payload/turn_id",
                            "/turn_id"})
        if (const auto* id = string_at(*j, p); id && !id->empty()) {
          turn_id = *id;
          break;
        }
    auto [role, body] = turn_role_and_text(*j);
    if (role == "user") break;
    if (role != "assistant" || body.empty()) continue;
    texts.push_back(std::move(body));
    if (!entry_id) {
      if (const auto* u = string_at(*j, "/uuid"); u && !u->empty())
        entry_id = *u;
      else if (const auto* p = string_at(*j, "/payload/id"))
        entry_id = *p;
      else if (const auto* i = string_at(*j, "/id"))
        entry_id = *i;
    }
  }
  if (turn_id) return turn_id;
  if (entry_id) return entry_id;
  std::string stream;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    stream += *it;
    stream.push_back('\xff');
  }
  return hash_key(stream);
}

std::string text_turn_key(std::string_view text) {
  std::string stream(text);
  stream.push_back('\xff');
  return hash_key(stream);
}

bool newest_user_entry_carries_cancel(const fs::path& transcript) {
  const auto lines = tail_to_a_user_entry(transcript, kCancelWindows);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto j = entry_of(*it);
    if (!j) continue;
    auto [role, body] = turn_role_and_text(*j);
    if (role != "user") continue;
    std::string_view t = body;
    while (!t.empty()) {
      auto cp = text::decode_lenient(t, 0);
      if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
      t.remove_prefix(cp.len);
    }
    return t.starts_with("/jiv:cancel-target") || t.starts_with("$jiv:cancel-target");
  }
  return false;
}

}  // namespace jiv::distress
