// The reader of a rule table document. It is built on its own as well, for the
// build step that compiles the shipped table into the program.
#include "hooks/rules/event_rules.h"

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"

namespace jiv::event_rules {

namespace {

using agents_config::ConfigValue;

// The names a row's `when` may use, without the "not:" prefix. A new predicate has to be listed
// here too, or the table that uses it is refused and the build step fails.
const char* const kPredicates[] = {"promoted",           "route_self",          "reversible",
                                   "why_user_set",       "class_user_only",     "actor_is_session",
                                   "has_recommendation", "turn_filed_question", "last_message_decision_ask"};

// A missing key and a value that is no string both give an empty text, so `id = 5` is refused just
// like a row without an id.
std::string text_of(const ConfigValue& t, const char* key) {
  const ConfigValue* v = t.get(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

}  // namespace

// Stops at the first fault and returns its message, so a caller gets either the whole table or no
// rows.
Result<std::vector<Row>, std::string> parse_table_text(std::string_view text) {
  auto doc = agents_config::parse_document(text);
  if (!doc) return tl::make_unexpected(std::string("event_rules.toml: not a valid TOML document"));
  const ConfigValue* rules = doc->get("rule");
  if (!rules || !rules->as_array())
    return tl::make_unexpected(std::string("event_rules.toml: the [[rule]] array is missing"));
  if (rules->as_array()->empty()) return tl::make_unexpected(std::string("event_rules.toml: no rows"));
  std::vector<Row> out;
  for (const auto& el : *rules->as_array()) {
    // An element that is no table leaves the row blank, and the id check below then refuses it.
    Row r;
    if (el.as_table()) {
      r.id = text_of(el, "id");
      r.event = text_of(el, "event");
      r.action = text_of(el, "action");
      r.what = text_of(el, "what");
      r.why = text_of(el, "why");
      r.instead = text_of(el, "instead");
      if (const ConfigValue* w = el.get("when"); w && w->as_array())
        for (const auto& x : *w->as_array())
          if (x.as_string()) r.when.push_back(*x.as_string());
      if (const ConfigValue* d = el.get("default"); d && d->as_bool()) r.default_on = *d->as_bool();
    }
    // The id is checked first because the later messages name the row by it.
    if (r.id.empty()) return tl::make_unexpected(std::string("event_rules.toml: a row has no id"));
    if (r.action != "emit" && r.action != "notify" && r.action != "block" && r.action != "nudge")
      return tl::make_unexpected("event_rules.toml: " + r.id + " names unknown action " + text::debug_quoted(r.action));
    if (r.event.empty()) return tl::make_unexpected("event_rules.toml: " + r.id + " names no event");
    if (r.what.empty() || r.why.empty() || r.instead.empty())
      return tl::make_unexpected("event_rules.toml: " + r.id + " must carry non-empty what, why and instead");
    for (const auto& w : r.when) {
      std::string_view name = w;
      // One prefix is removed, so "not:not:promoted" leaves "not:promoted", which is unknown. A
      // bare "not:" leaves an empty name and is refused as well.
      if (name.substr(0, 4) == "not:") name.remove_prefix(4);
      bool known = false;
      for (const char* p : kPredicates) known = known || name == p;
      if (!known)
        return tl::make_unexpected("event_rules.toml: " + r.id + " names unknown predicate " + text::debug_quoted(w));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace jiv::event_rules
