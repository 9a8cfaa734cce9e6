#include "base/json_text/sax_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"

namespace {
// Allocations that may still succeed before every further one fails, as when
// the address space is used up; negative for no limit.
std::atomic<long> allocations_left{-1};
}  // namespace

void* operator new(std::size_t size) {
  for (long left = allocations_left.load(); left >= 0; left = allocations_left.load()) {
    if (left == 0) throw std::bad_alloc();
    if (allocations_left.compare_exchange_weak(left, left - 1)) break;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// What the replaced operator new took from malloc goes back to free; the sized
// and array forms fall back to these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace jiv::json_text {
namespace {

// Records each repeated key with the path of its object ("/a/1": member a,
// then item 1), as a reader that notes repeats names them.
class Recorder : public SaxPolicy {
 public:
  std::vector<std::string> repeats;  // "path key"

  bool key(std::span<const OpenLevel> levels, std::string_view k, bool repeated) override {
    if (!repeated) return true;
    std::string path;
    for (size_t i = 1; i < levels.size(); ++i) {
      const auto& parent = levels[i - 1];
      path += "/" + (parent.object ? std::string(parent.key) : std::to_string(parent.size - 1));
    }
    repeats.push_back(path + " " + std::string(k));
    return true;
  }
};

std::vector<std::string> repeats_of(const std::string& text) {
  Recorder r;
  SaxRead read = sax_read(text, r, true);
  EXPECT_FALSE(read.stop) << text;
  EXPECT_TRUE(read.complete) << text;
  return r.repeats;
}

// An object of `width` members "k0".."k{width-1}" whose values are their
// positions, then `tail` (members written as they stand).
std::string object_of(size_t width, const std::string& tail) {
  std::string text = "{";
  for (size_t i = 0; i < width; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += tail + "}";
  return text;
}

// Widths on both sides of the point where an object's keys are indexed.
const size_t kWidths[] = {1, 2, kIndexedFrom - 1, kIndexedFrom, kIndexedFrom + 1, 33, 1000};

TEST(SaxCore, ARepeatedKeyIsFoundAtEveryPlaceInObjectsOfEveryWidth) {
  for (size_t width : kWidths) {
    for (size_t at : {size_t{0}, size_t{1}, width / 2, width - 1}) {
      if (at >= width) continue;
      const std::string key = "k" + std::to_string(at);
      const std::string text = object_of(width, "\"" + key + "\":\"again\"");
      SCOPED_TRACE(std::to_string(width) + " members, repeat of " + key);
      EXPECT_EQ(repeats_of(text), std::vector<std::string>{" " + key});
      // The repeat keeps the first place and takes the last value, as the library's reader does.
      Recorder r;
      SaxRead read = sax_read(text, r, true);
      EXPECT_EQ(read.value.dump(), Json::parse(text).dump());
      ASSERT_EQ(read.value.size(), width);
      const auto& members = read.value.get_ref<const Json::object_t&>();
      EXPECT_EQ(members.begin()[static_cast<std::ptrdiff_t>(at)].first, key);
      EXPECT_EQ(members.begin()[static_cast<std::ptrdiff_t>(at)].second, "again");
      // The strict reader refuses it where the repeated key ends.
      auto strict = parse_strict(text);
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().message(), "duplicate field `" + key + "`" +
                                              position_suffix(text, text.rfind("\"" + key + "\"") + key.size() + 2));
    }
    // Without a repeat, nothing is found and every member stays in order.
    const std::string plain = object_of(width, "\"last\":0");
    EXPECT_TRUE(repeats_of(plain).empty()) << width;
    auto strict = parse_strict(plain);
    ASSERT_TRUE(strict) << strict.error().message();
    EXPECT_EQ(strict->value.dump(), Json::parse(plain).dump());
  }
  // Several repeats in one wide object, each of them noted.
  EXPECT_EQ(repeats_of(object_of(40, R"("k3":1,"k39":2,"k3":3,"new":4,"new":5)")),
            (std::vector<std::string>{" k3", " k39", " k3", " new"}));
}

TEST(SaxCore, EachObjectHasItsOwnKeys) {
  // The same names in nested and sibling objects repeat nothing.
  EXPECT_TRUE(repeats_of(R"({"x":{"x":1,"y":{"x":2}},"y":[{"x":3},{"x":4}],"z":{"x":5}})").empty());
  std::string wide = "{";
  for (int o = 0; o < 3; ++o) wide += "\"o" + std::to_string(o) + "\":" + object_of(40, "\"tail\":0") + ",";
  wide += object_of(40, "\"tail\":0").substr(1);
  EXPECT_TRUE(repeats_of(wide).empty());
  // A repeat is named in its own object only, and an object's keys outlive its children.
  EXPECT_EQ(repeats_of(R"({"x":{"x":{"x":1}},"x":2})"), std::vector<std::string>{" x"});
  EXPECT_EQ(repeats_of(R"({"a":[{"b":1},{"b":2,"b":3}],"c":{"d":{"e":0,"e":1}}})"),
            (std::vector<std::string>{"/a/1 b", "/c/d e"}));
  std::string nested = object_of(20, "\"inner\":" + object_of(20, "\"k19\":0") + ",\"k0\":1");
  EXPECT_EQ(repeats_of(nested), (std::vector<std::string>{"/inner k19", " k0"}));
}

TEST(SaxCore, KeysAreComparedAsTheyReadOnceDecoded) {
  struct Case {
    std::string first, again, key;  // two spellings of one key, and the key they name
  };
  const Case cases[] = {
      {R"("a")", R"("\u0061")", "a"},
      {"\"\xc3\xa9\"", R"("\u00e9")", "\xc3\xa9"},
      {R"("a/b")", R"("a\/b")", "a/b"},
      {"\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("tab\t")", R"("tab\u0009")", "tab\t"},
  };
  for (const auto& c : cases) {
    for (size_t width : {size_t{0}, size_t{30}}) {
      std::string text = object_of(width, c.first + ":1," + c.again + ":2");
      SCOPED_TRACE(text.substr(text.size() > 60 ? text.size() - 60 : 0));
      EXPECT_EQ(repeats_of(text), std::vector<std::string>{" " + c.key});
      auto strict = parse_strict(text);
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().message().rfind("duplicate field `" + c.key + "`", 0), 0u) << strict.error().message();
    }
  }
}

TEST(SaxCore, FaultsSayWhereReadingStopped) {
  SaxPolicy keep;
  SaxRead bad = sax_read(R"({"a":tru})", keep, true);
  ASSERT_TRUE(bad.stop);
  EXPECT_EQ(bad.stop->kind, SaxStop::Kind::syntax);
  EXPECT_EQ(library_error_text(bad.stop->library_text).rfind("syntax error while parsing value", 0), 0u)
      << bad.stop->library_text;
  std::string deep(kMaxDepth + 1, '[');
  SaxRead too_deep = sax_read(deep, keep, true);
  ASSERT_TRUE(too_deep.stop);
  EXPECT_EQ(too_deep.stop->kind, SaxStop::Kind::too_deep);
  EXPECT_EQ(too_deep.stop->pos, kMaxDepth + 1);
  // Not whole: the read ends after the value and says how far it came.
  SaxRead first = sax_read(R"({"a":1} {"b":2})", keep, false);
  EXPECT_FALSE(first.stop);
  EXPECT_TRUE(first.complete);
  EXPECT_EQ(first.end, 7u);
  EXPECT_EQ(first.value.dump(), R"({"a":1})");
}

// Whichever allocation fails first, the read gives std::bad_alloc back: the
// arrays and objects built so far are released without allocating again.
TEST(SaxCore, RunningOutOfMemoryMidReadIsTheCallersBadAlloc) {
  const std::string text =
      R"({"a":[[1,2,3],{"b":"a string past the short buffer","c":[4,5]}],)"
      R"("d":{"e":[6,7,8],"f":"another string past the short buffer"},"g":[true,null,1.5]})";
  SaxPolicy plain;
  long failed = 0;
  bool complete = false;
  for (long budget = 0; !complete && budget < 100000; ++budget) {
    allocations_left = budget;
    try {
      SaxRead read = sax_read(text, plain, true);
      allocations_left = -1;
      complete = read.complete;
    } catch (const std::bad_alloc&) {
      allocations_left = -1;
      ++failed;
    }
  }
  EXPECT_TRUE(complete);
  // Failures at many places, most of them with containers half built.
  EXPECT_GT(failed, 20);
}

}  // namespace
}  // namespace jiv::json_text
