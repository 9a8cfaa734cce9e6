/*
 * Sums the token counts that a transcript's JSON lines keep under message.usage; lines that do not
 * parse or lack that object are passed over.
 */
#include "mail/threads/internal/transcripts.h"

#include "base/json_text/json_text.h"
#include "mail/chats/row_fields.h"

namespace jiv::mail_threads::internal {

TokenTotals token_totals(std::string_view transcript) {
  TokenTotals t;
  chats::fields::for_each_line(transcript, [&](std::string_view line) {
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) return true;
    auto m = row->find("message");
    if (m == row->end() || !m->is_object()) return true;
    auto u = m->find("usage");
    if (u == m->end() || !u->is_object()) return true;
    // A count that is missing, negative, fractional or not a number adds nothing, so one odd field
    // does not spoil the other three sums.
    auto add = [&](const char* key, uint64_t& into) {
      auto v = u->find(key);
      if (v != u->end() && v->is_number_unsigned()) into += v->get<uint64_t>();
    };
    add("input_tokens", t.input);
    add("output_tokens", t.output);
    add("cache_read_input_tokens", t.cache_read);
    add("cache_creation_input_tokens", t.cache_write);
    return true;
  });
  return t;
}

}  // namespace jiv::mail_threads::internal
