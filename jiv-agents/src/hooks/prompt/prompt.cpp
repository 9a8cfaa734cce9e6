/*
 * Answers a submitted prompt with one line of JSON context, or with nothing. run passes standard
 * input to answer, which drops text the operator did not type, tells the mail hold about the rest,
 * and only then leaves workers without output. For other sessions context_text loads the attention
 * cache through read_cache, checks its age and has render_block list the ready items. The cache
 * has two readers, from_plain and from_doc, which must accept and reject the same values, or the
 * way the file is spelled would change the answer.
 */
#include "hooks/prompt/prompt.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evidence/provenance/provenance.h"
#include "home/paths/paths.h"
#include "hooks/core/payload.h"
#include "mail/header/mail_header.h"
#include "mail/inject/hold_conversation.h"
#include "needs/attention/attention_arm.h"
#include "needs/attention/items_file.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/read_only.h"
#include "teams/owner_ladder/owner_ladder.h"

namespace jiv::prompt {

namespace {

using json_text::Json;

// The string member `key` of an object, or nothing.
const std::string* string_at(const Json& obj, const char* key) {
  // The returned pointer aims into `obj`, so it is valid only while that document lives.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

using Node = json_text::PlainDoc::Node;

// The cache from its text in the plain shape, read as views of the text: the
// attention arm writes it so, and the hook reads it on every prompt.
std::optional<Cache> from_plain(const json_text::PlainDoc& doc) {
  constexpr std::size_t root = json_text::PlainDoc::kRoot;
  auto as_of = doc.member(root, "as_of");
  // A quoted number is not of kind Other, so it is rejected here just as from_doc rejects it.
  if (!as_of || doc.node(*as_of).kind != Node::Other) return std::nullopt;
  // Only digits are an unsigned integer; a sign, a fraction or a word is not.
  auto secs = text::parse_decimal<std::uint64_t>(doc.node(*as_of).raw, text::DecimalForm{.plus = false});
  if (!secs) return std::nullopt;
  auto items = doc.member(root, "items");
  if (!items || doc.node(*items).kind != Node::Array) return std::nullopt;
  Cache cache;
  cache.as_of = *secs;
  // A node's `end` is the index just past everything nested in it, so this steps from item to item
  // without visiting their members.
  for (std::size_t i = doc.first_child(*items); i < doc.node(*items).end; i = doc.node(i).end) {
    if (doc.node(i).kind != Node::Object) continue;
    auto ready = doc.member(i, "ready");
    // Only the bare word counts: a quoted "true" has another kind, and 1 or null has other raw
    // text. Such items are skipped without spoiling the cache.
    if (!ready || doc.node(*ready).kind != Node::Other || doc.node(*ready).raw != "true") continue;
    Item shown;
    const Node* kind = doc.string_member(i, "kind");
    shown.kind = kind ? json_text::PlainDoc::text_of(*kind) : "?";
    if (const Node* title = doc.string_member(i, "title")) shown.title = json_text::PlainDoc::text_of(*title);
    if (auto asker = doc.member(i, "asker"))
      if (const Node* handle = doc.string_member(*asker, "handle")) shown.asker = json_text::PlainDoc::text_of(*handle);
    cache.ready.push_back(std::move(shown));
  }
  // The strings were assigned into Item's own members, so the cache does not depend on the text it
  // was read from.
  return cache;
}

// The cache from its whole document, for a text of any other shape.
std::optional<Cache> from_doc(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto as_of = doc.find("as_of");
  // True only for an integer written without a minus sign, which matches the digits-only rule of
  // from_plain.
  if (as_of == doc.end() || !as_of->is_number_unsigned()) return std::nullopt;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return std::nullopt;
  Cache cache;
  cache.as_of = as_of->get<std::uint64_t>();
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    auto ready = item.find("ready");
    // The type is checked before get<bool>, which throws on a value that is not a boolean.
    if (ready == item.end() || !ready->is_boolean() || !ready->get<bool>()) continue;
    Item shown;
    const std::string* kind = string_at(item, "kind");
    shown.kind = kind ? *kind : "?";
    if (const std::string* title = string_at(item, "title")) shown.title = *title;
    auto asker = item.find("asker");
    if (asker != item.end() && asker->is_object())
      if (const std::string* handle = string_at(*asker, "handle")) shown.asker = *handle;
    cache.ready.push_back(std::move(shown));
  }
  return cache;
}

}  // namespace

std::optional<Cache> read_cache(const std::filesystem::path& attention_dir) {
  auto text = safe_read::read_regular(attention_dir / attention_arm::kItemsFile, kCacheCap);
  if (!text) return std::nullopt;
  json_text::PlainDoc plain;
  // Once the plain reader accepts the text its result is final, even when that is no cache; the
  // whole-document parse is only for text it turns down. `text` must stay alive here because the
  // nodes are views of it.
  if (plain.read(*text)) return from_plain(plain);
  auto doc = json_text::parse(*text);
  if (!doc) return std::nullopt;
  return from_doc(*doc);
}

std::string render_block(const std::vector<Item>& ready) {
  if (ready.empty()) return "Nothing is waiting on you.";
  std::string text = fmt::format("Waiting on you ({}):", ready.size());
  // With seven ready items the heading says 7, five lines follow, and the last line counts the
  // other 2.
  for (std::size_t i = 0; i < ready.size() && i < kShownItems; ++i) {
    const Item& it = ready[i];
    text += it.asker.empty() ? fmt::format("\n- {}: {}", it.kind, it.title)
                             : fmt::format("\n- {}: {} (from {})", it.kind, it.title, it.asker);
  }
  // The comparison also keeps the unsigned subtraction from wrapping when fewer items are ready.
  if (ready.size() > kShownItems)
    text += fmt::format("\n... and {} more; the full list is on your questions file.", ready.size() - kShownItems);
  return text;
}

std::string context_text(const std::optional<std::filesystem::path>& attention_dir) {
  std::optional<Cache> cache;
  if (attention_dir) cache = read_cache(*attention_dir);
  if (!cache) return "No attention cache yet: the daemon's attention arm writes it every beat.";
  const std::uint64_t now = time_text::now_epoch_secs();
  // A stamp ahead of the clock counts as age 0; plain unsigned subtraction would wrap to a huge
  // age and hide the items. An age of exactly 120 is still shown, 121 is not.
  const std::uint64_t age = now > cache->as_of ? now - cache->as_of : 0;
  if (age > kFreshSecs) return fmt::format("Attention cache is {}s old (max {}s); showing nothing.", age, kFreshSecs);
  return render_block(cache->ready);
}

Services default_services() { return Services{mail_hold::conversation_prompt}; }

std::string answer(const Services& services, const std::optional<std::string>& input) {
  if (!input) return {};
  // The mail hold's row and the session's role are both read from the registry.
  registry_read::KeepReading keep;
  // Input that does not parse becomes a null value, which leaves the prompt empty, and the call
  // ends below without output.
  const Json payload = json_text::parse(*input, nullptr, json_text::Decoding::replace).value_or(Json());
  const bool is_object = payload.is_object();
  const std::string* typed = is_object ? string_at(payload, "prompt") : nullptr;
  // A view into `payload`, which therefore has to outlive every use of it.
  const std::string_view prompt = typed ? std::string_view(*typed) : std::string_view();
  // A mail container is delivered mail whatever else the text holds.
  if (mail_header::text_holds_legacy_tag(prompt)) return {};
  if (provenance::classify_text(prompt).kind != provenance::TextClass::Operator) return {};
  const std::string* sid = is_object ? string_at(payload, "session_id") : nullptr;
  const std::string session_id = sid ? *sid : std::string();
  // This comes before the role check so that a prompt typed to a worker is reported too. An empty
  // std::function is skipped, as calling one throws.
  if (!session_id.empty() && services.conversation_prompt) services.conversation_prompt(session_id, prompt);
  // A session that is not found to be a worker, such as one the registry does not know, goes on to
  // get the block.
  if (owner_ladder::role_now(session_id, paths::AgentsHome::from_env()) == owner_ladder::Role::Worker) return {};

  std::optional<std::filesystem::path> dir;
  // If the directory cannot be found `dir` stays empty, and context_text answers that there is no
  // cache yet.
  if (auto found = attention_arm::attention_dir()) dir = std::move(*found);
  const std::string* event = is_object ? string_at(payload, "hook_event_name") : nullptr;
  Json inner = Json::object();
  inner["hookEventName"] = event ? *event : std::string("UserPromptSubmit");
  inner["additionalContext"] = context_text(dir);
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return json_text::compact_dumps(out, false) + "\n";
}

int run() {
  const std::string line = answer(default_services(), hook::read_stdin_exact());
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace jiv::prompt
