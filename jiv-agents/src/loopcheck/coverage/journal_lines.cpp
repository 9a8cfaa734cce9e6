#include "loopcheck/coverage/journal_lines.h"

#include <nlohmann/json.hpp>

namespace jiv::loopcheck::coverage::journal_lines {

std::optional<Json> parse(std::string_view line) { return json_text::parse(line); }

namespace {

// Accepts every value the parser would build, refusing as it does a nesting past
// its depth limit, and keeps nothing.
struct Validator : nlohmann::json_sax<Json> {
  std::size_t depth = 0;
  bool deeper() { return ++depth <= json_text::kMaxDepth; }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return deeper(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { --depth; return true; }
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override { --depth; return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

bool is_json(std::string_view line) {
  Validator v;
  return Json::sax_parse(line.begin(), line.end(), &v, nlohmann::detail::input_format_t::json, true);
}

const std::string* text_at(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const Json* data_value(const Json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  auto d = event.find("data");
  if (d == event.end() || !d->is_object()) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &*it;
}

const std::string* data_text(const Json& event, std::string_view key) {
  const Json* v = data_value(event, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool has_type(const Json& event, std::string_view type) {
  const std::string* t = text_at(event, "type");
  return t != nullptr && *t == type;
}

std::string_view strip_slashes(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

}  // namespace jiv::loopcheck::coverage::journal_lines
