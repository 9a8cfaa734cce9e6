// The document's reader and writer. Reading is strict: a value of the wrong type,
// a missing required key or a key given twice fails the whole document, and only
// keys the record does not know are read past. The reader walks the parsed value
// in text order and counts every array and object it passes, so a fault found in
// the value can still be placed at the closing brace of its record in the text.

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/sax_core.h"
#include "base/json_text/strict.h"
#include "mux/store/squad_store.h"

namespace jiv::squad_store {

using json_text::Json;

std::string_view spelling(ExternalState s) {
  switch (s) {
    case ExternalState::stopping:
      return "stopping";
    case ExternalState::stopped:
      return "stopped";
    case ExternalState::removing:
      return "removing";
    case ExternalState::failed:
      return "failed";
    case ExternalState::unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<std::string> identity(std::string_view name, std::string_view key) {
  if (!name.empty()) return "name:" + std::string(name);
  if (!key.empty()) return "key:" + std::string(key);
  return std::nullopt;
}

std::map<std::string, StoredSquad> squads_by_identity(const std::vector<StoredSquad>& squads) {
  std::map<std::string, StoredSquad> out;
  for (const StoredSquad& row : squads)
    if (auto id = identity(row.name, row.key)) out.insert_or_assign(std::move(*id), row);
  return out;
}

namespace {

size_t containers_in(const Json& v) {
  if (v.is_object()) {
    size_t n = 1;
    for (const auto& [k, child] : v.get_ref<const Json::object_t&>()) n += containers_in(child);
    return n;
  }
  if (v.is_array()) {
    size_t n = 1;
    for (const Json& child : v) n += containers_in(child);
    return n;
  }
  return 0;
}

// Finds where the n-th array or object of the text (in opening order) closes.
class EndOf : public json_text::SaxPolicy {
 public:
  explicit EndOf(size_t target) : target_(target) {}
  std::optional<size_t> end;

  bool open(std::span<const json_text::OpenLevel>) override {
    stack_.push_back(next_++);
    return true;
  }
  void close(std::span<const json_text::OpenLevel>, size_t at) override {
    if (!stack_.empty() && stack_.back() == target_) end = at;
    if (!stack_.empty()) stack_.pop_back();
  }

 private:
  size_t target_;
  size_t next_ = 0;
  std::vector<size_t> stack_;
};

class Reader {
 public:
  std::string fault;
  size_t fault_at = 0;  ///< ordinal of the record the fault was found in

  bool document(const Json& v, StoreFile& out) {
    size_t at = 0;
    if (!enter_object(v, "struct StoreFile", at)) return false;
    bool version = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "version") {
        uint64_t n = 0;
        ok = integer(val, n, std::numeric_limits<uint32_t>::max(), "u32", at);
        out.version = static_cast<uint32_t>(n);
        version = true;
      } else if (k == "generations") {
        ok = generations(val, out.generations, at);
      } else if (k == "next_pane_id") {
        ok = integer(val, out.next_pane_id, std::numeric_limits<uint64_t>::max(), "u64", at);
      } else if (k == "squads") {
        ok = list(val, out.squads, at, [this](const Json& e, StoredSquad& s) { return squad(e, s); });
      } else if (k == "external_lifecycle") {
        ok = list(val, out.external_lifecycle, at,
                  [this](const Json& e, ExternalLifecycle& r) { return lifecycle(e, r); });
      } else {
        skip(val);
      }
      if (!ok) return false;
    }
    if (!version) return missing("version", at);
    return true;
  }

 private:
  size_t next_ = 0;

  bool fail(std::string text, size_t at) {
    fault = std::move(text);
    fault_at = at;
    return false;
  }
  bool missing(std::string_view key, size_t at) { return fail("missing field `" + std::string(key) + "`", at); }
  bool wrong(const Json& v, std::string_view expected, size_t at) {
    return fail("invalid type: " + json_text::found_word(v) + ", expected " + std::string(expected), at);
  }
  void skip(const Json& v) { next_ += containers_in(v); }

  bool enter_object(const Json& v, std::string_view what, size_t& at) {
    if (!v.is_object()) {
      const size_t here = next_;
      skip(v);
      return wrong(v, what, here);
    }
    at = next_++;
    return true;
  }

  bool text(const Json& v, std::string& out, size_t at) {
    if (!v.is_string()) {
      skip(v);
      return wrong(v, "a string", at);
    }
    out = v.get_ref<const std::string&>();
    return true;
  }
  bool opt_text(const Json& v, std::optional<std::string>& out, size_t at) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    std::string s;
    if (!text(v, s, at)) return false;
    out = std::move(s);
    return true;
  }
  bool flag(const Json& v, bool& out, size_t at) {
    if (!v.is_boolean()) {
      skip(v);
      return wrong(v, "a boolean", at);
    }
    out = v.get<bool>();
    return true;
  }
  bool integer(const Json& v, uint64_t& out, uint64_t max, std::string_view width, size_t at) {
    if (v.is_number_unsigned()) {
      const uint64_t n = v.get<uint64_t>();
      if (n > max) return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(width), at);
      out = n;
      return true;
    }
    if (v.is_number_integer())
      return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(width), at);
    skip(v);
    return wrong(v, width, at);
  }
  bool opt_integer(const Json& v, std::optional<uint64_t>& out, size_t at) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    uint64_t n = 0;
    if (!integer(v, n, std::numeric_limits<uint64_t>::max(), "u64", at)) return false;
    out = n;
    return true;
  }
  bool texts(const Json& v, std::vector<std::string>& out, size_t at) {
    return list(v, out, at, [this, at](const Json& e, std::string& s) { return text(e, s, at); });
  }
  template <class T, class Each>
  bool list(const Json& v, std::vector<T>& out, size_t at, Each&& each) {
    if (!v.is_array()) {
      skip(v);
      return wrong(v, "a sequence", at);
    }
    ++next_;
    out.clear();
    out.reserve(v.size());
    for (const Json& e : v) {
      T item{};
      if (!each(e, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  bool generations(const Json& v, Generations& out, size_t at) {
    if (!v.is_object()) {
      skip(v);
      return wrong(v, "a map", at);
    }
    ++next_;
    out.clear();
    for (const auto& [k, n] : v.get_ref<const Json::object_t&>()) {
      uint64_t g = 0;
      if (!integer(n, g, std::numeric_limits<uint64_t>::max(), "u64", at)) return false;
      out[k] = g;
    }
    return true;
  }
  // A layout record goes through the mux records' own reader.
  template <class T>
  bool layout(const Json& v, T& out) {
    const size_t here = next_;
    skip(v);
    auto r = proto::records::read<T>(v, proto::records::Form::value);
    if (!r) return fail(r.error(), here);
    out = std::move(*r);
    return true;
  }

  bool squad(const Json& v, StoredSquad& out) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredSquad", at)) return false;
    bool name = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "name") {
        ok = text(val, out.name, at);
        name = true;
      } else if (k == "key") {
        ok = text(val, out.key, at);
      } else if (k == "origins") {
        ok = texts(val, out.origins, at);
      } else if (k == "members") {
        ok = list(val, out.members, at, [this](const Json& e, StoredMember& m) { return member(e, m); });
      } else if (k == "created_at") {
        ok = text(val, out.created_at, at);
      } else if (k == "tab_specs") {
        ok = list(val, out.tab_specs, at, [this](const Json& e, StoredTabSpec& s) { return tab_spec(e, s); });
      } else if (k == "tab_trees") {
        ok = list(val, out.tab_trees, at, [this](const Json& e, StoredTabTree& t) { return tab_tree(e, t); });
      } else if (k == "active_tab") {
        ok = opt_integer(val, out.active_tab, at);
      } else {
        skip(val);
      }
      if (!ok) return false;
    }
    if (!name) return missing("name", at);
    return true;
  }

  bool member(const Json& v, StoredMember& out) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredMember", at)) return false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "attach_id")
        ok = text(val, out.attach_id, at);
      else if (k == "tombstone")
        ok = flag(val, out.tombstone, at);
      else if (k == "tombstone_reason")
        ok = opt_text(val, out.tombstone_reason, at);
      else if (k == "detached")
        ok = flag(val, out.detached, at);
      else if (k == "tab_name")
        ok = opt_text(val, out.tab_name, at);
      else if (k == "cwd")
        ok = opt_text(val, out.cwd, at);
      else if (k == "worker")
        ok = opt_text(val, out.worker, at);
      else if (k == "harness")
        ok = opt_text(val, out.harness, at);
      else if (k == "harness_session_id")
        ok = opt_text(val, out.harness_session_id, at);
      else if (k == "pane_id")
        ok = opt_integer(val, out.pane_id, at);
      else
        skip(val);
      if (!ok) return false;
    }
    return true;
  }

  bool tab_spec(const Json& v, StoredTabSpec& out) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredTabSpec", at)) return false;
    bool tab_name = false, spec = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "tab_name") {
        ok = text(val, out.tab_name, at);
        tab_name = true;
      } else if (k == "spec") {
        ok = layout(val, out.spec);
        spec = true;
      } else {
        skip(val);
      }
      if (!ok) return false;
    }
    if (!tab_name) return missing("tab_name", at);
    if (!spec) return missing("spec", at);
    return true;
  }

  bool tab_tree(const Json& v, StoredTabTree& out) {
    size_t at = 0;
    if (!enter_object(v, "struct StoredTabTree", at)) return false;
    bool tree = false, slots = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "tab_name") {
        ok = opt_text(val, out.tab_name, at);
      } else if (k == "tree") {
        ok = layout(val, out.tree);
        tree = true;
      } else if (k == "slots") {
        ok = list(val, out.slots, at, [this](const Json& e, proto::LayoutSlot& s) { return layout(e, s); });
        slots = true;
      } else if (k == "focus") {
        ok = opt_text(val, out.focus, at);
      } else {
        skip(val);
      }
      if (!ok) return false;
    }
    if (!tree) return missing("tree", at);
    if (!slots) return missing("slots", at);
    return true;
  }

  bool lifecycle(const Json& v, ExternalLifecycle& out) {
    size_t at = 0;
    if (!enter_object(v, "struct ExternalLifecycle", at)) return false;
    bool attach = false, state = false;
    for (const auto& [k, val] : v.get_ref<const Json::object_t&>()) {
      bool ok = true;
      if (k == "attach_id") {
        ok = text(val, out.attach_id, at);
        attach = true;
      } else if (k == "name") {
        ok = text(val, out.name, at);
      } else if (k == "cwd") {
        ok = text(val, out.cwd, at);
      } else if (k == "state") {
        ok = external_state(val, out.state, at);
        state = true;
      } else if (k == "generation") {
        ok = integer(val, out.generation, std::numeric_limits<uint64_t>::max(), "u64", at);
      } else if (k == "updated_at") {
        ok = text(val, out.updated_at, at);
      } else if (k == "reason") {
        ok = opt_text(val, out.reason, at);
      } else {
        skip(val);
      }
      if (!ok) return false;
    }
    if (!attach) return missing("attach_id", at);
    if (!state) return missing("state", at);
    return true;
  }

  bool external_state(const Json& v, ExternalState& out, size_t at) {
    std::string s;
    if (!text(v, s, at)) return false;
    for (ExternalState e : {ExternalState::stopping, ExternalState::stopped, ExternalState::removing,
                            ExternalState::failed, ExternalState::unknown}) {
      if (s == spelling(e)) {
        out = e;
        return true;
      }
    }
    return fail("unknown variant `" + s + "`, expected one of `stopping`, `stopped`, `removing`, `failed`, `unknown`",
                at);
  }
};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

template <class T>
Json layout_json(const T& record) {
  // The mux records keep one writer per record; its compact text is read back so
  // the store's indentation covers the embedded records too.
  auto parsed = json_text::parse(proto::records::to_text(record));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

Json member_json(const StoredMember& m) {
  Json o = Json::object();
  o["attach_id"] = m.attach_id;
  o["tombstone"] = m.tombstone;
  if (m.tombstone_reason) o["tombstone_reason"] = *m.tombstone_reason;
  if (m.detached) o["detached"] = true;
  o["tab_name"] = opt(m.tab_name);
  o["cwd"] = opt(m.cwd);
  o["worker"] = opt(m.worker);
  if (m.harness) o["harness"] = *m.harness;
  if (m.harness_session_id) o["harness_session_id"] = *m.harness_session_id;
  if (m.pane_id) o["pane_id"] = *m.pane_id;
  return o;
}

Json squad_json(const StoredSquad& s) {
  Json o = Json::object();
  o["name"] = s.name;
  o["key"] = s.key;
  o["origins"] = Json::array();
  for (const auto& origin : s.origins) o["origins"].push_back(origin);
  Json members = Json::array();
  for (const auto& m : s.members) members.push_back(member_json(m));
  o["members"] = std::move(members);
  o["created_at"] = s.created_at;
  Json specs = Json::array();
  for (const auto& t : s.tab_specs) {
    Json e = Json::object();
    e["tab_name"] = t.tab_name;
    e["spec"] = layout_json(t.spec);
    specs.push_back(std::move(e));
  }
  o["tab_specs"] = std::move(specs);
  Json trees = Json::array();
  for (const auto& t : s.tab_trees) {
    Json e = Json::object();
    e["tab_name"] = opt(t.tab_name);
    e["tree"] = layout_json(t.tree);
    Json slots = Json::array();
    for (const auto& slot : t.slots) slots.push_back(layout_json(slot));
    e["slots"] = std::move(slots);
    e["focus"] = opt(t.focus);
    trees.push_back(std::move(e));
  }
  o["tab_trees"] = std::move(trees);
  o["active_tab"] = s.active_tab ? Json(*s.active_tab) : Json(nullptr);
  return o;
}

}  // namespace

Result<StoreFile, std::string> read_document(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().text);
  StoreFile out;
  Reader reader;
  if (reader.document(parsed->value, out)) return out;
  EndOf where(reader.fault_at);
  (void)json_text::sax_read(text, where, false);
  return Err(reader.fault + json_text::position_suffix(text, where.end.value_or(text.size())));
}

Result<std::string, std::string> write_document(const StoreFile& file) {
  Json doc = Json::object();
  doc["version"] = 1;
  Json gens = Json::object();
  for (const auto& [id, g] : file.generations) gens[id] = g;
  doc["generations"] = std::move(gens);
  doc["next_pane_id"] = file.next_pane_id;
  Json squads = Json::array();
  for (const auto& s : file.squads) squads.push_back(squad_json(s));
  doc["squads"] = std::move(squads);
  Json records = Json::array();
  for (const auto& r : file.external_lifecycle) {
    Json e = Json::object();
    e["attach_id"] = r.attach_id;
    e["name"] = r.name;
    e["cwd"] = r.cwd;
    e["state"] = std::string(spelling(r.state));
    e["generation"] = r.generation;
    e["updated_at"] = r.updated_at;
    e["reason"] = opt(r.reason);
    records.push_back(std::move(e));
  }
  doc["external_lifecycle"] = std::move(records);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 (a path taken from the file system) cannot be stored.
    return Err(std::string(e.what()));
  }
}

}  // namespace jiv::squad_store
