#pragma once
// The front matter of an attention page: a YAML mapping carrying the page's
// identity and state, with every key it does not name kept in order so a page
// can be written back without losing them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace YAML {
class Node;
}

namespace jiv::attention_file {

/// A YAML mapping owned by value: a copy holds copies of the nodes.
class ExtraKeys {
 public:
  ExtraKeys();
  ~ExtraKeys();
  ExtraKeys(const ExtraKeys& other);
  ExtraKeys& operator=(const ExtraKeys& other);
  ExtraKeys(ExtraKeys&&) noexcept;
  ExtraKeys& operator=(ExtraKeys&&) noexcept;

  YAML::Node& operator*() const { return *node_; }
  YAML::Node* operator->() const { return node_.get(); }

 private:
  std::unique_ptr<YAML::Node> node_;
};

/// The keys the front matter names, in their written order, then the others.
struct PageFront {
  std::string question_id;
  std::string kind;
  std::string status;
  std::string title;
  std::string ask;
  std::string recommend;
  std::vector<std::string> aliases;
  std::string asked_at;
  std::string created;
  std::string updated;
  std::string project;
  std::string harness_session_id;
  std::string session_name;
  std::string harness;
  std::string model;
  std::string node;
  std::vector<std::string> blocks;
  std::string epic;
  std::string team;
  std::string lead;
  std::optional<std::string> answer;
  std::optional<std::string> answered_at;
  std::optional<std::string> recorded_by;
  /// Every other key with its YAML value, in the order read.
  ExtraKeys extra;
};
/// A front matter's YAML text read into the record: "duplicate field `k`" for
/// a named key given twice, "missing field `question_id`", or the YAML reader's
/// own error text.
Result<PageFront, std::string> read_front(std::string_view yaml);

/// The record as a YAML block mapping: the named keys in order (the three
/// optional ones only when present), then the extra keys.
std::string write_front(const PageFront& front);

/// A page read back whole: its front matter and its body.
struct Page {
  PageFront front;
  std::string body;
};

/// The page of `text`, or nothing when its frame, its YAML or its question id
/// is missing or wrong.
std::optional<Page> parse_page(std::string_view text);

}  // namespace jiv::attention_file
