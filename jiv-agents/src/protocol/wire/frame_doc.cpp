#include "protocol/wire/frame_doc.h"

#include <new>
#include <span>
#include <utility>

#include "base/json_text/json_text.h"
#include "base/json_text/sax_core.h"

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

std::size_t string_cost(std::size_t size) { return size > kShortString ? size + 1 + 16 : 0; }

using json_text::OpenLevel;
using Levels = std::span<const OpenLevel>;

// Charges every node of the value against the frame's memory budget as it is
// read, and notes the first repeated record field.
class FramePolicy : public json_text::SaxPolicy {
 public:
  explicit FramePolicy(const RecordFields& record) : record_(record) {}

  std::string error;      // the memory refusal
  std::string duplicate;  // the first repeated record field

  bool scalar(std::size_t string_size) override { return charge(string_cost(string_size) + kValueCost); }
  bool open(Levels) override { return charge(kValueCost + kContainerCost); }
  bool key(Levels levels, std::string_view k, bool repeated) override {
    if (!charge(kMemberCost - kValueCost + string_cost(k.size()))) return false;
    const std::set<std::string, std::less<>>* watched = nullptr;
    if (levels.size() == 1)
      watched = &record_.fields;
    else if (levels.size() == 2 && levels[0].object && levels[1].object && !record_.nested_key.empty() &&
             levels[0].key == record_.nested_key)
      watched = &record_.nested_fields;
    if (repeated && watched && watched->count(k) && duplicate.empty()) duplicate = k;
    // A large object's keys are found through an index, one node per key.
    const std::size_t before = repeated ? levels.back().size : levels.back().size - 1;
    if (before >= json_text::kIndexedFrom && !charge(kIndexCost)) return false;
    return true;
  }

 private:
  bool charge(std::size_t cost) {
    used_ += cost;
    if (used_ <= kMaxDecodedBytes) return true;
    error = "document too large: its decoded value would take more than " + std::to_string(kMaxDecodedBytes) + " bytes";
    return false;
  }

  const RecordFields& record_;
  std::size_t used_ = 0;
};

}  // namespace

Result<Json, std::string> parse_frame_doc(std::string_view body, const RecordFields& record) {
  // Most frames are plain text this system wrote, which the plain reader takes
  // several times faster. It refuses every repeated key, so a repeated record
  // field always reaches the checked pass below; and a frame of up to
  // kPlainFrameBytes cannot reach the memory bound however dense it is.
  if (body.size() <= kPlainFrameBytes)
    if (auto plain = json_text::parse_plain(body)) return std::move(*plain);
  FramePolicy policy(record);
  json_text::SaxRead read;
  try {
    read = json_text::sax_read(body, policy, true);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // The library reports some failures by throwing; they are the decoder's refusal.
    return Err(std::string(e.what()));
  }
  if (read.stop) {
    switch (read.stop->kind) {
      case json_text::SaxStop::Kind::too_deep:
        return Err(json_text::too_deep_error(body));
      case json_text::SaxStop::Kind::refused:
        return Err(std::move(policy.error));
      case json_text::SaxStop::Kind::syntax: {
        std::string error = read.stop->library_text;
        auto pos = error.find("] ");
        if (error.rfind("[json.exception", 0) == 0 && pos != std::string::npos) error = error.substr(pos + 2);
        return Err(error.empty() ? std::string("invalid JSON") : std::move(error));
      }
    }
  }
  if (!read.complete) return Err(std::string("invalid JSON"));
  if (!policy.duplicate.empty()) return Err("duplicate field `" + policy.duplicate + "`");
  return std::move(read.value);
}

}  // namespace jiv::protocol
