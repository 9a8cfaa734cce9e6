#include "web/attention_api/attention_api.h"

#include "os/env/env.h"

namespace jiv::attention_api {

std::filesystem::path journal_path() {
  if (auto home = env::var("JIV_AGENTS_HOME")) return std::filesystem::path(*home).parent_path() / "questions.jsonl";
  auto user_home = env::var("HOME");
  return std::filesystem::path(user_home ? *user_home : ".") / ".jiv" / "questions.jsonl";
}

}  // namespace jiv::attention_api
