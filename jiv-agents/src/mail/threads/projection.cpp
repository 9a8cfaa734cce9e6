/*
 * Turns a directory of chats into one JSON document of participants, threads, system mail,
 * channels and announcements. project_at first walks every chat's messages.jsonl, sorts each
 * message into those groups and gathers side data: when each participant was last seen and which
 * role scopes its correspondents vote for. Only after the whole walk does it settle the
 * participants' scopes and order the threads, because both depend on messages from any chat. The
 * registry rows passed in map names and sessions to the keys that tie the groups together.
 */
#include <algorithm>
#include <map>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "mail/chats/participants.h"
#include "mail/header/mail_header.h"
#include "mail/header/system_sender.h"
#include "mail/chats/row_fields.h"
#include "mail/threads/threads.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_threads {

namespace fs = std::filesystem;
using chats::fields::text_or_empty;
using chats::fields::text_or_null;

namespace {

// meta.expires_at wins over the row's own `expires`. A value that is not a string is ignored, so
// the search moves on to the next place.
std::optional<std::string> expiry_of(const Json& row) {
  if (auto m = row.find("meta"); m != row.end() && m->is_object())
    if (auto e = m->find("expires_at"); e != m->end() && e->is_string()) return e->get<std::string>();
  if (auto e = row.find("expires"); e != row.end() && e->is_string()) return e->get<std::string>();
  return std::nullopt;
}

// `ts` is stored as a string even when the row lacks one; the sorting below takes string
// references to it and would throw on another type. The summary is made from the displayed body,
// so the two agree.
Json message_object(const Json& row, const std::string& from, const std::string& from_key, const std::string& to_key,
                    const std::string& to) {
  const std::string shown = mail_header::display_body(text_or_empty(row, "body"));
  Json o = Json::object();
  o["id"] = text_or_empty(row, "id");
  o["ts"] = text_or_empty(row, "ts");
  o["from"] = system_sender::canonical(from);
  o["from_key"] = from_key;
  o["to_key"] = to_key;
  o["to"] = to;
  o["summary"] = mail_header::summary_of(shown);
  o["subject"] = text_or_null(row, "subject");
  o["body"] = shown;
  auto exp = expiry_of(row);
  o["expires"] = exp ? Json(*exp) : Json(nullptr);
  o["in_reply_to"] = text_or_null(row, "in_reply_to");
  o["delivery"] = text_or_null(row, "delivery");
  o["system"] = system_sender::is_system_sender(from);
  return o;
}

// Returns a pointer into the registry row, valid only while that row lives. A null row is
// accepted, since a lookup may find nothing.
const std::string* role_scope(const Json* row) {
  if (row == nullptr || !row->is_object()) return nullptr;
  auto it = row->find("role_scope");
  return it != row->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Either field is enough: liveness "alive" or status "live".
bool row_live(const Json& row) {
  auto is = [&](const char* k, const char* v) {
    auto it = row.find(k);
    return it != row.end() && it->is_string() && *it == v;
  };
  return is("liveness", "alive") || is("status", "live");
}

// Compares timestamps as text, which matches time order only when they share one format and zone.
bool stable_ts_less(const Json& a, const Json& b) {
  return a["ts"].get_ref<const std::string&>() < b["ts"].get_ref<const std::string&>();
}

// Has the same six keys as the document built by project_at, so a reader needs no special case
// when the chats directory cannot be opened.
Json empty_document() {
  return Json{{"participants", Json::array()}, {"threads", Json::array()}, {"system", Json::object()},
              {"channels", Json::array()},     {"announcements", Json::array()}, {"unreadable", 0}};
}

}  // namespace

uint64_t now_secs() { return time_text::now_epoch_secs(); }

Json project_at(const fs::path& chats, const std::vector<Json>& rows, uint64_t now) {
  std::error_code ec;
  fs::directory_iterator it(chats, ec);
  if (ec) return empty_document();

  chats::Participants participants;
  chats::ScopeVotes votes;
  std::map<std::string, std::string> last_seen;
  std::map<std::string, std::vector<Json>> threads;
  std::map<std::string, std::vector<Json>> system;
  std::map<std::string, std::vector<Json>> channels;
  Json announcements = Json::array();
  uint64_t unreadable = 0;

  // Keeps the latest timestamp per key whatever order the files are read in: "2025-01-02" after
  // "2025-01-03" changes nothing.
  auto seen = [&](const std::string& key, const std::string& ts) {
    auto [pos, fresh] = last_seen.try_emplace(key, ts);
    if (!fresh && pos->second < ts) pos->second = ts;
  };

  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (!text::valid_utf8(it->path().filename().string())) continue;
    auto text = safe_read::read_regular(it->path() / "messages.jsonl", safe_read::kStoreDocCap);
    if (!text || !text::valid_utf8(*text)) continue;
    std::vector<Json> file_rows;
    std::string_view all(*text);
    chats::fields::for_each_line(all, [&](std::string_view line) {
      auto row = json_text::parse(line);
      // Only lines that fail to parse are counted as unreadable. Rows that parse but are not
      // messages, such as deliveries, are passed over without a count.
      if (!row) {
        ++unreadable;
        return true;
      }
      if (!row->is_object() || text_or_empty(*row, "type") != "message") return true;
      const std::string from = text_or_empty(*row, "from"), from_session = text_or_empty(*row, "from_session"),
                        to = text_or_empty(*row, "to");
      const std::string canonical = system_sender::canonical(from);
      // Leaves before anyone is noted, so hold notices add neither participants nor last-seen
      // times.
      if (canonical == "jiv/mail-hold") return true;
      const bool from_system = system_sender::is_system_sender(from);
      // The session is preferred as it identifies the sender more closely than a name. A system
      // sender without one keeps its canonical name instead of going through the registry.
      const std::string from_key = !from_session.empty() ? chats::resolve_key(from_session, rows)
                                   : from_system         ? canonical
                                                         : chats::resolve_key(from, rows);
      const std::string to_key = chats::resolve_key(to, rows);
      const Json* sender_row = chats::registry_lookup(rows, from_key);
      const Json* recipient_row = chats::registry_lookup(rows, to);
      // A "fleet:" recipient is a broadcast address and not a participant, so it is neither noted
      // nor given a last-seen time.
      const bool fleet = to.rfind("fleet:", 0) == 0;
      chats::note(participants, from_key, sender_row, from);
      if (!fleet) chats::note(participants, to_key, recipient_row, std::nullopt);
      const std::string ts = text_or_empty(*row, "ts");
      seen(from_key, ts);
      if (!fleet) seen(to_key, ts);
      Json msg = message_object(*row, from, from_key, to_key, to);

      if (text_or_empty(*row, "kind") == "announce") {
        // The scope comes from meta.scope, else from the address, else it is "all": "fleet:core"
        // loses its six-character prefix and gives "core".
        std::string scope = "all";
        if (auto m = row->find("meta"); m != row->end() && m->is_object() && m->contains("scope") &&
                                        (*m)["scope"].is_string())
          scope = (*m)["scope"].get<std::string>();
        else if (fleet)
          scope = to.substr(6);
        bool expired = false;
        // An announcement expires at the very second named, since the test is now >= expiry.
        // Without an expiry, or with one that cannot be parsed, it is kept. Its sender has been
        // noted above either way.
        if (auto e = expiry_of(*row))
          if (auto secs = time_text::rfc3339_like_to_secs(*e)) expired = now >= *secs;
        if (expired) return true;
        if (from == "jiv/fleet-incident" || from == "fleet-incident") {
          announcements.push_back(std::move(msg));
        } else {
          msg["scope"] = scope;
          channels[scope].push_back(std::move(msg));
        }
        return true;
      }
      if (from_system) {
        // Copied and not moved, because a system message is also added to its thread through
        // file_rows below.
        system[to_key].push_back(msg);
      } else {
        // Each side's role scope is a vote for the other side, so a participant without a usable
        // scope of its own can be placed by whom it writes with.
        if (const auto* s = role_scope(sender_row)) chats::vote(votes, to_key, *s, ts);
        if (const auto* s = role_scope(recipient_row)) chats::vote(votes, from_key, *s, ts);
      }
      file_rows.push_back(std::move(msg));
      return true;
    });
    if (file_rows.empty()) continue;
    std::vector<std::string> keys;
    for (const auto& m : file_rows)
      for (const char* k : {"from_key", "to_key"}) {
        const std::string key = m[k].get<std::string>();
        if (participants.count(key)) keys.push_back(key);
      }
    // Sorting and removing duplicates makes the key independent of direction: bob to alice and
    // alice to bob both give "alice\x01bob". Chat files with the same participants therefore merge
    // into one bucket.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::string thread_key;
    for (size_t i = 0; i < keys.size(); ++i) thread_key += (i ? "\x01" : "") + keys[i];
    auto& bucket = threads[thread_key];
    for (auto& m : file_rows) bucket.push_back(std::move(m));
  }

  Json doc = Json::object();
  Json parts = Json::array();
  for (auto& [key, rec] : participants) {
    const Json* row = chats::registry_lookup(rows, key);
    Json scope = nullptr;
    // The order of these cases is the rule: a participant's own role scope counts if its registry
    // row is not live, then the votes, then "unresolved" for one that is not live. Live
    // participants without votes, and "user", keep null.
    if (const auto* s = role_scope(row); s && !row_live(*row)) {
      scope = *s;
    } else if (auto v = votes.find(key); v != votes.end() && !v->second.empty()) {
      const std::pair<const std::string, chats::Tally>* best = nullptr;
      // The scope with the most votes wins, and a tie goes to the one voted for latest: with core
      // and web at 3 each, the later timestamp decides.
      for (const auto& entry : v->second)
        if (!best || entry.second.count > best->second.count ||
            (entry.second.count == best->second.count && entry.second.latest >= best->second.latest))
          best = &entry;
      scope = best->first;
    } else if (rec["live"] != true && key != "user") {
      scope = "unresolved";
    }
    rec["archive_scope"] = scope;
    rec["last_ts"] = last_seen.count(key) ? last_seen[key] : "";
    parts.push_back(std::move(rec));
  }
  doc["participants"] = std::move(parts);

  std::vector<Json> thread_list;
  for (auto& [key, rows_of] : threads) {
    Json names = Json::array();
    std::vector<std::string> members;
    size_t s = 0;
    // Undoes the join above. The find comes before the push so that the last member, which has no
    // separator after it, is still added.
    while (true) {
      size_t cut = key.find('\x01', s);
      members.push_back(key.substr(s, cut == std::string::npos ? std::string::npos : cut - s));
      if (cut == std::string::npos) break;
      s = cut + 1;
    }
    for (const auto& m : members) names.push_back(m);
    // Must come before last_ts is read from the final row. The sort is stable, so messages with
    // equal timestamps stay in the order read; the bucket is never empty, as files without rows
    // were skipped.
    std::stable_sort(rows_of.begin(), rows_of.end(), stable_ts_less);
    Json t = Json::object();
    // A thread with a single key is a chat with oneself, so that key is used for both sides.
    t["chat_id"] = chats::chat_id_for_pair(members[0], members.size() > 1 ? members[1] : members[0]);
    t["participants"] = std::move(names);
    t["rows"] = Json(rows_of);
    t["last_ts"] = rows_of.back()["ts"];
    thread_list.push_back(std::move(t));
  }
  // Threads run from least to most recently active, so the newest is last.
  std::stable_sort(thread_list.begin(), thread_list.end(), [](const Json& a, const Json& b) {
    return a["last_ts"].get_ref<const std::string&>() < b["last_ts"].get_ref<const std::string&>();
  });
  doc["threads"] = Json(thread_list);
  Json sys = Json::object();
  for (auto& [key, list] : system) sys[key] = Json(list);
  doc["system"] = std::move(sys);
  Json chans = Json::array();
  for (auto& [scope, list] : channels) chans.push_back(Json{{"scope", scope}, {"rows", Json(list)}});
  doc["channels"] = std::move(chans);
  doc["announcements"] = std::move(announcements);
  doc["unreadable"] = unreadable;
  return doc;
}

}  // namespace jiv::mail_threads
