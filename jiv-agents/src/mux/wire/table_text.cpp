/*
 * Turns the tab-separated message table into a Model in two passes over its lines. The first pass
 * registers each `@` line as a table and gives it an index; the second attaches variant and field
 * rows to the table last opened. Type texts met on the way go through TypeParser, which appends
 * nodes to the model's shared type list and hands back the index that a field or newtype variant
 * stores. The first fault ends the parse, and its message is returned instead of a model.
 */
#include "mux/wire/internal/table_text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "base/codegen/codegen.h"

namespace jiv::proto::table {
namespace {

using codegen::split_tabs;

// Holds the types that are spelled as a plain name. List, Pair and Nullable are missing because
// they come from punctuation, Table and Record because they are looked up in other lists.
const std::map<std::string_view, TypeKind, std::less<>>& builtins() {
  static const std::map<std::string_view, TypeKind, std::less<>> names = {
      {"u8", TypeKind::U8},
      {"u16", TypeKind::U16},
      {"u32", TypeKind::U32},
      {"u64", TypeKind::U64},
      {"i32", TypeKind::I32},
      {"bool", TypeKind::Bool},
      {"string", TypeKind::Text},
      {"bytes", TypeKind::Bytes},
      {"fixed32", TypeKind::Fixed32},
      {"object", TypeKind::Object},
      {"Frame", TypeKind::Frame},
      {"MouseEvent", TypeKind::MouseEvent},
      {"PaneInputRequest", TypeKind::PaneInputRequest},
      {"PaneInputResult", TypeKind::PaneInputResult},
      {"WaitOutcome", TypeKind::WaitOutcome},
      {"BlockSel", TypeKind::BlockSel},
      {"Rect", TypeKind::Rect},
      {"Dir", TypeKind::Dir},
      {"BlockDir", TypeKind::BlockDir},
  };
  return names;
}

// Type text: NAME, [T], (T,U), each optionally followed by "?".
class TypeParser {
 public:
  TypeParser(std::string_view text, const std::map<std::string, uint16_t, std::less<>>& tables, Model& model)
      : text_(text), tables_(tables), model_(model) {}

  // The whole text has to be used up: `u8?x` reads as a nullable u8 but stops at `x`, so it is
  // refused. Nodes added before a refusal stay in the model, which does no harm because
  // parse_table then returns the error and drops the model.
  std::optional<uint16_t> parse() {
    auto t = one();
    if (!t || at_ != text_.size()) return std::nullopt;
    return t;
  }

 private:
  // Nodes are not shared, so two fields of type `u8` get a node each.
  uint16_t add(TypeNode n) {
    model_.types.push_back(n);
    return static_cast<uint16_t>(model_.types.size() - 1);
  }

  // Reads one type at the cursor and calls itself for nested ones, so inner nodes get lower
  // indices than the node that holds them. On an empty model `[(u64,string?)]` adds u64 as 0,
  // string as 1, Nullable of 1 as 2, Pair of 0 and 2 as 3, and List of 3 as 4.
  std::optional<uint16_t> one() {
    std::optional<uint16_t> t;
    if (at_ < text_.size() && text_[at_] == '[') {
      ++at_;
      auto item = one();
      if (!item || at_ >= text_.size() || text_[at_] != ']') return std::nullopt;
      ++at_;
      t = add({TypeKind::List, *item, 0});
    } else if (at_ < text_.size() && text_[at_] == '(') {
      ++at_;
      auto first = one();
      if (!first || at_ >= text_.size() || text_[at_] != ',') return std::nullopt;
      ++at_;
      auto second = one();
      if (!second || at_ >= text_.size() || text_[at_] != ')') return std::nullopt;
      ++at_;
      t = add({TypeKind::Pair, *first, *second});
    } else {
      const std::size_t start = at_;
      while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
      const std::string_view name = text_.substr(start, at_ - start);
      // The order of lookup settles a name present in more than one list: builtins win over
      // tables, and tables over record names. An empty name, as from an empty type text, matches
      // no builtin and ends in a refusal unless a table bears it.
      if (auto b = builtins().find(name); b != builtins().end()) {
        t = add({b->second, 0, 0});
      } else if (auto tb = tables_.find(name); tb != tables_.end()) {
        t = add({TypeKind::Table, tb->second, 0});
      } else if (auto r = std::find(kRecordNames.begin(), kRecordNames.end(), name); r != kRecordNames.end()) {
        t = add({TypeKind::Record, static_cast<uint16_t>(r - kRecordNames.begin()), 0});
      } else {
        return std::nullopt;
      }
    }
    // One `?` is taken per type. A second one stays unread and is refused by whoever looks at the
    // next character, be it parse() or the check for a closing bracket.
    if (at_ < text_.size() && text_[at_] == '?') {
      ++at_;
      t = add({TypeKind::Nullable, *t, 0});
    }
    return t;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  const std::map<std::string, uint16_t, std::less<>>& tables_;
  Model& model_;
};

std::optional<Presence> presence_of(std::string_view word) {
  if (word == "required") return Presence::Required;
  if (word == "optional") return Presence::Optional;
  if (word == "optional-omit") return Presence::OptionalOmit;
  if (word == "default") return Presence::Default;
  if (word == "default-omit") return Presence::DefaultOmit;
  return std::nullopt;
}

}  // namespace

Result<Model, std::string> parse_table(std::string_view text) {
  std::vector<std::string_view> lines;
  // The bound is `<=` so that text ending in a newline yields a last empty line, which both passes
  // skip; empty text likewise gives one empty line.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  auto fault = [](std::size_t line, std::string what) {
    return Err("line " + std::to_string(line + 1) + ": " + std::move(what));
  };

  // Tables may name tables defined further down, so their names come first.
  Model model;
  std::map<std::string, uint16_t, std::less<>> tables;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i][0] != '@') continue;
    const auto cols = split_tabs(lines[i].substr(1));
    const std::string name(cols[0]);
    if (cols.size() < 2 || (cols[1] != "enum" && cols[1] != "record")) return fault(i, "a table is an enum or a record");
    // The value is the index the table gets from the push_back below, so the size has to be read
    // before that push.
    if (!tables.emplace(name, static_cast<uint16_t>(model.tables.size())).second)
      return fault(i, "table `" + name + "` given twice");
    TableDef t;
    t.name = name;
    t.record = cols[1] == "record";
    for (std::size_t c = 2; c < cols.size(); ++c) {
      if (cols[c] != "array-form") return fault(i, "unknown table option `" + std::string(cols[c]) + "`");
      t.array_form = true;
    }
    // A record is kept as a table with one struct variant bearing its own name, so its field rows
    // take the same path as those of an enum's struct variant.
    if (t.record) t.variants.push_back(VariantDef{name, Shape::Struct, 0, {}});
    model.tables.push_back(std::move(t));
  }

  // This pointer into model.tables stays valid because the second pass never adds a table; it only
  // grows variants, fields and types.
  TableDef* table = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      // The lookup cannot miss, since the first pass stored the name of each `@` line or returned
      // a fault.
      table = &model.tables[tables.find(split_tabs(line.substr(1))[0])->second];
      continue;
    }
    if (table == nullptr) return fault(i, "a row before the first table");
    const auto cols = split_tabs(line);
    // A leading tab marks a field row and leaves the first column empty, so the key is in column
    // 1. It belongs to the latest variant of the open table.
    if (line[0] == '\t') {
      if (table->variants.empty() || table->variants.back().shape != Shape::Struct)
        return fault(i, "a field outside a struct");
      if (cols.size() < 4 || cols.size() > 5) return fault(i, "a field is key, type, presence and a default");
      FieldDef f;
      f.key = cols[1];
      auto type = TypeParser(cols[2], tables, model).parse();
      if (!type) return fault(i, "unknown type `" + std::string(cols[2]) + "`");
      f.type = *type;
      auto presence = presence_of(cols[3]);
      if (!presence) return fault(i, "unknown presence `" + std::string(cols[3]) + "`");
      f.presence = *presence;
      const bool defaulted = f.presence == Presence::Default || f.presence == Presence::DefaultOmit;
      // Both sides must agree: a defaulted field needs a non-empty fifth column and other fields
      // must not have one. An empty fifth column counts as no default, and the default's text is
      // stored without being parsed.
      if (defaulted != (cols.size() == 5 && !cols[4].empty()))
        return fault(i, "a default is given exactly for a defaulted field");
      if (defaulted) f.default_json = cols[4];
      for (const FieldDef& other : table->variants.back().fields)
        if (other.key == f.key) return fault(i, "field `" + f.key + "` given twice");
      table->variants.back().fields.push_back(std::move(f));
      continue;
    }
    if (table->record) return fault(i, "a record holds fields only");
    VariantDef v;
    v.name = cols[0];
    for (const VariantDef& other : table->variants)
      if (other.name == v.name) return fault(i, "variant `" + v.name + "` given twice");
    const std::string_view shape = cols.size() > 1 ? cols[1] : std::string_view();
    if (shape == "unit" && cols.size() == 2) {
      v.shape = Shape::Unit;
    } else if (shape == "struct" && cols.size() == 2) {
      v.shape = Shape::Struct;
    } else if (shape == "newtype" && cols.size() == 3) {
      v.shape = Shape::Newtype;
      auto type = TypeParser(cols[2], tables, model).parse();
      if (!type) return fault(i, "unknown type `" + std::string(cols[2]) + "`");
      v.type = *type;
    } else {
      return fault(i, "a variant is unit, struct, or newtype with its type");
    }
    table->variants.push_back(std::move(v));
  }
  // Only an enum can fail here, because a record got its variant in the first pass. Later code may
  // therefore take the last variant of any table.
  for (const TableDef& t : model.tables)
    if (t.variants.empty()) return Err("table `" + t.name + "` has no variants");
  return model;
}

}  // namespace jiv::proto::table
