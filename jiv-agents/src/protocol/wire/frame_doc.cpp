#include "protocol/wire/frame_doc.h"

#include <functional>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jiv::protocol {

namespace {

using Json = json_text::Json;

// What one node of the decoded value costs on the heap, roughly: the value
// itself, an array's or object's own block, a member's key-value pair, and a
// string's text past the short-string buffer. The allocator's own overhead is
// counted as one 16-byte header per block.
constexpr std::size_t kValueCost = sizeof(Json);
constexpr std::size_t kMemberCost = sizeof(std::pair<const std::string, Json>);
constexpr std::size_t kContainerCost = 32;
constexpr std::size_t kShortString = 15;
constexpr std::size_t kIndexCost = 48;  // one node of a large object's key index
constexpr std::size_t kIndexFrom = 16;  // members from which an object is indexed

std::size_t string_cost(std::size_t size) { return size > kShortString ? size + 1 + 16 : 0; }

// Builds the value as the parser reports it. Strings are moved out of the
// parser's token buffer rather than copied; every node is charged against the
// frame's memory budget before it is stored.
class FrameBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  FrameBuilder(std::string_view body, Json& root, const RecordFields& record)
      : body_(body), root_(root), record_(record) {}

  std::string error;      // the first refusal of the pass (syntax, depth or memory)
  std::string duplicate;  // the first repeated record field

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) {
    if (!charge(string_cost(v.size()))) return false;
    return put(Json(std::move(v)));
  }
  bool binary(binary_t&) { return put(Json(nullptr)); }  // never reported for JSON text
  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool key(string_t& k) {
    if (!charge(kMemberCost - kValueCost + string_cost(k.size()))) return false;
    Level& level = stack_.back();
    const std::set<std::string, std::less<>>* watched = nullptr;
    if (stack_.size() == 1)
      watched = &record_.fields;
    else if (stack_.size() == 2 && level.nested)
      watched = &record_.nested_fields;
    if (stack_.size() == 1) last_top_key_ = k;
    if (watched && watched->count(k) && !level.seen.insert(k).second && duplicate.empty()) duplicate = k;
    // A repeated key keeps its first place and takes the last value, as the
    // system's other JSON readers do.
    auto& members = level.value->get_ref<Json::object_t&>();
    if (members.size() < kIndexFrom) {
      slot_ = &members[std::move(k)];
      return true;
    }
    // Finding a key in the member list takes a walk over it; past a few
    // members an index of key hashes keeps a large object linear to build.
    if (!charge(kIndexCost)) return false;
    if (level.index.empty())
      for (size_t i = 0; i < members.size(); ++i) level.index.try_emplace(hash_of(members.begin()[i].first), i);
    auto [at, fresh] = level.index.try_emplace(hash_of(k), members.size());
    if (fresh) {
      members.emplace_back(std::move(k), Json());
      slot_ = &members.back().second;
    } else if (members.begin()[at->second].first == k) {
      slot_ = &members.begin()[at->second].second;
    } else {
      slot_ = &members[std::move(k)];  // two keys of one hash: the walk settles it
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    auto pos = error.find("] ");
    if (error.rfind("[json.exception", 0) == 0 && pos != std::string::npos) error = error.substr(pos + 2);
    return false;
  }

 private:
  struct Level {
    Json* value;
    bool nested;  // the object of the record's nested member
    std::set<std::string, std::less<>> seen;
    std::unordered_map<size_t, size_t> index;  // key hash -> member position, for large objects
  };

  static size_t hash_of(std::string_view k) { return std::hash<std::string_view>{}(k); }

  bool charge(std::size_t cost) {
    used_ += cost;
    if (used_ <= kMaxDecodedBytes) return true;
    error = "document too large: its decoded value would take more than " + std::to_string(kMaxDecodedBytes) + " bytes";
    return false;
  }

  // Stores a finished value where the document's shape puts it; the stored node's address.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Json&& v) {
    if (!charge(kValueCost)) return false;
    place(std::move(v));
    return true;
  }

  // A value nested past the limit stops the pass there, before it is built.
  bool open(Json&& empty, bool object) {
    if (stack_.size() >= json_text::kMaxDepth) {
      error = json_text::too_deep_error(body_);
      return false;
    }
    if (!charge(kValueCost + kContainerCost)) return false;
    bool nested = object && stack_.size() == 1 && !record_.nested_key.empty() && last_top_key_ == record_.nested_key;
    Json* at = place(std::move(empty));
    stack_.push_back(Level{at, nested, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view body_;
  Json& root_;
  const RecordFields& record_;
  std::vector<Level> stack_;
  Json* slot_ = nullptr;
  std::string last_top_key_;
  std::size_t used_ = 0;
};

}  // namespace

Result<Json, std::string> parse_frame_doc(std::string_view body, const RecordFields& record) {
  Json root;
  FrameBuilder builder(body, root, record);
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // The library reports some failures by throwing; they are the decoder's refusal.
    return Err(std::string(e.what()));
  }
  if (!ok) return Err(builder.error.empty() ? std::string("invalid JSON") : std::move(builder.error));
  if (!builder.duplicate.empty()) return Err("duplicate field `" + builder.duplicate + "`");
  return root;
}

}  // namespace jiv::protocol
