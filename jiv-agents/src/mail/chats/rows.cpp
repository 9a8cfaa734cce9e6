/*
 * Turns one parsed bus line into the row a chat file stores, and builds the delivery rows kept
 * beside the messages. message_line first settles the sender and recipient keys, then derives the
 * chat id from them, or from a scope for an announcement, and last copies the line and adds those
 * results to the copy. No chat file is opened here; writing the row is left to the caller.
 */
#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/chats/row_fields.h"
#include "mail/chats/participants.h"

namespace jiv::chats {

using fields::meta_of;
using fields::text_of;
using fields::text_or_empty;

namespace {


// The registry key an address resolves to through `keys`; the address itself
// when the registry cannot be read or knows no such row.
std::string party_key(const std::unordered_map<std::string, std::string>& keys, const std::string& address) {
  auto it = keys.find(address);
  return it == keys.end() ? address : it->second;
}

}  // namespace

std::optional<MessageLine> message_line(const Json& line) {
  const auto* id = text_of(line, "id");
  if (id == nullptr || id->empty()) return std::nullopt;
  const std::string kind = text_of(line, "kind") ? *text_of(line, "kind") : "";
  std::shared_ptr<const RegistryView> view;
  // The registry is fetched at most once for a line, and only when an address needs resolving.
  // Holding the shared pointer in `view` keeps its maps alive while both keys are looked up.
  auto registry = [&]() -> const RegistryView& {
    if (!view) view = registry_view();
    return *view;
  };

  std::string from_key;
  if (const auto* s = text_of(line, "from_session"); s && !s->empty())
    from_key = party_key(registry().sender_keys, *s);
  else if (const auto* f = text_of(line, "from"))
    from_key = *f;
  else
    from_key = "unknown";

  std::string to_key;
  if (kind != "announce")
    if (const auto* to = text_of(line, "to"); to && !to->empty())
      to_key = party_key(registry().recipient_keys, *to);

  std::string chat_id;
  if (kind == "announce") {
    std::string scope = "all";
    const Json* meta = nullptr;
    if (auto m = line.find("meta"); m != line.end() && m->is_object()) meta = &*m;
    // An announcement belongs to a channel: `meta.scope` wins, then the part of `to` after the six
    // characters of "fleet:", so "fleet:blue" gives "blue", and otherwise "all".
    if (const auto* s = meta ? text_of(*meta, "scope") : nullptr)
      scope = *s;
    else if (const auto* to = text_of(line, "to"); to && to->size() >= 6 && to->compare(0, 6, "fleet:") == 0)
      scope = to->substr(6);
    chat_id = channel_chat_id(scope);
  } else {
    chat_id = chat_id_for_pair(from_key, to_key);
  }

  // Room for the keys added below, so that adding them moves no member.
  Json row = Json::object();
  row.get_ref<Json::object_t&>().reserve(line.size() + 3);
  for (auto it = line.begin(); it != line.end(); ++it) row.get_ref<Json::object_t&>().emplace_back(it.key(), *it);
  row["type"] = "message";
  row["chat_id"] = chat_id;
  // Not added when empty, as for an announcement, so that a reader can fall back to `to`.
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
