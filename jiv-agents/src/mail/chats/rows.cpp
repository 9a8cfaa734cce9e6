#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/chats/row_fields.h"
#include "mail/chats/participants.h"

namespace jiv::chats {

using fields::meta_of;
using fields::text_of;
using fields::text_or_empty;

namespace {


bool any_field_is(const Json& row, std::initializer_list<const char*> keys, const std::string& want) {
  for (const char* k : keys)
    if (const auto* v = text_of(row, k); v && *v == want) return true;
  return false;
}

// The registry key of the first row one of `fields` names `address` by; the
// address itself when the registry cannot be read or knows no such row.
std::string party_key(const std::vector<Json>& rows, const std::string& address,
                      std::initializer_list<const char*> fields) {
  for (const auto& row : rows)
    if (any_field_is(row, fields, address))
      if (auto key = registry_key(row)) return *key;
  return address;
}

}  // namespace

std::optional<MessageLine> message_line(const Json& line) {
  const auto* id = text_of(line, "id");
  if (id == nullptr || id->empty()) return std::nullopt;
  const std::string kind = text_of(line, "kind") ? *text_of(line, "kind") : "";
  std::optional<std::vector<Json>> rows;
  auto registry = [&]() -> const std::vector<Json>& {
    if (!rows) rows = registry_rows();
    return *rows;
  };

  std::string from_key;
  if (const auto* s = text_of(line, "from_session"); s && !s->empty())
    from_key = party_key(registry(), *s, {"jiv_id", "harness_session_id", "session_id"});
  else if (const auto* f = text_of(line, "from"))
    from_key = *f;
  else
    from_key = "unknown";

  std::string to_key;
  if (kind != "announce")
    if (const auto* to = text_of(line, "to"); to && !to->empty())
      to_key = party_key(registry(), *to, {"jiv_id", "session_id", "harness_session_id", "name"});

  std::string chat_id;
  if (kind == "announce") {
    std::string scope = "all";
    const Json* meta = nullptr;
    if (auto m = line.find("meta"); m != line.end() && m->is_object()) meta = &*m;
    if (const auto* s = meta ? text_of(*meta, "scope") : nullptr)
      scope = *s;
    else if (const auto* to = text_of(line, "to"); to && to->size() >= 6 && to->compare(0, 6, "fleet:") == 0)
      scope = to->substr(6);
    chat_id = channel_chat_id(scope);
  } else {
    chat_id = chat_id_for_pair(from_key, to_key);
  }

  Json row = line;
  row["type"] = "message";
  row["chat_id"] = chat_id;
  if (!to_key.empty()) row["to_key"] = to_key;
  return MessageLine{std::move(chat_id), std::move(row)};
}

Json delivery_row(std::string_view chat_id, std::string_view id, std::string_view session, std::string_view how,
                  std::string_view ts) {
  Json row = Json::object();
  row["type"] = "delivery";
  row["chat_id"] = std::string(chat_id);
  row["id"] = std::string(id);
  row["session"] = std::string(session);
  row["how"] = std::string(how);
  row["ts"] = ts.empty() ? time_text::now_rfc3339_like() : std::string(ts);
  return row;
}

}  // namespace jiv::chats
