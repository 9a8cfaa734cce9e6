#include "base/json_text/strict.h"

#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/json_text/sax_support.h"

namespace jiv::json_text {
namespace {

struct Frame {
  Json value;
  std::string key;
  std::set<std::string, std::less<>> seen;
};

class Sax : public nlohmann::json_sax<Json> {
 public:
  explicit Sax(const size_t* pos) : pos_(pos) {}
  std::optional<std::string> error;
  size_t error_pos = 0;
  Json root;
  bool done = false;
  size_t end = 0;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t&) override { return put(Json(nullptr)); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    auto& f = stack_.back();
    if (!f.seen.insert(k).second) return fail("duplicate field `" + k + "`");
    f.key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error) {
      error = json_text::library_error_text(ex.what());
      error_pos = position;
    }
    return false;
  }

 private:
  bool open(Json v) {
    if (stack_.size() >= json_text::kMaxDepth) return fail("recursion limit exceeded");
    Frame f;
    f.value = std::move(v);
    stack_.push_back(std::move(f));
    return true;
  }
  bool close() {
    Json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  bool fail(std::string msg) {
    error = std::move(msg);
    error_pos = *pos_;
    return false;
  }
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
      end = *pos_;
      return true;
    }
    auto& top = stack_.back();
    if (top.value.is_array())
      top.value.push_back(std::move(v));
    else
      top.value[top.key] = std::move(v);
    return true;
  }
  const size_t* pos_;
  std::vector<Frame> stack_;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string position_suffix(std::string_view text, size_t pos) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(col == 0 ? 1 : col);
}

std::string found_word(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (v.is_array()) return "sequence";
  return "map";
}

Result<StrictParsed, StrictError> parse_strict(std::string_view text) {
  size_t pos = 0;
  Sax sax(&pos);
  PosIter first{text.data(), text.data(), &pos};
  PosIter last{text.data() + text.size(), text.data(), &pos};
  // Not strict: the parser stops after the first value, and what follows is judged here.
  (void)Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, false);
  if (sax.error) return Err(StrictError{*sax.error + position_suffix(text, sax.error_pos)});
  if (!sax.done) return Err(StrictError{"EOF while parsing a value" + position_suffix(text, text.size())});
  // After a number the lexer has read one byte past it; that byte is judged here too.
  size_t i = sax.end;
  auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  };
  if (sax.root.is_number() && i > 0 && i <= text.size() && !number_char(text[i - 1])) --i;
  for (size_t j = i; j < text.size(); ++j)
    if (!json_space(text[j])) return Err(StrictError{"trailing characters" + position_suffix(text, j + 1)});
  return StrictParsed{std::move(sax.root), sax.end};
}

}  // namespace jiv::json_text
