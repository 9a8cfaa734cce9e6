/*
 * Checks the serialized form of both structs key by key, including how each one treats an absent
 * optional.
 */
#include "needs/inbox/need_item.h"

#include <gtest/gtest.h>

namespace jiv::needs {
namespace {

TEST(NeedItem, WritesEveryKeyInOrderWithNullForAbsentTexts) {
  NeedItem item{"stale_claims",         "claims",           std::nullopt, std::nullopt, std::nullopt,
                "2024-01-31T09:05:00Z", "1 stale claim(s)", true};
  // The raw strings use the delimiter j because the evidence ends in "(s)" followed by a quote,
  // which would close a plain raw string early.
  EXPECT_EQ(json_text::compact_dumps(item.to_json()),
            R"j({"kind":"stale_claims","session_id":"claims","node":null,"name":null,"title":null,)j"
            R"j("ts":"2024-01-31T09:05:00Z","evidence":"1 stale claim(s)","live":true})j");
}

TEST(NeedItem, SourceReadLeavesOutTheErrorKeyWhenThereIsNone) {
  EXPECT_EQ(json_text::compact_dumps(SourceRead{"lane", true, std::nullopt}.to_json()),
            R"({"store":"lane","readable":true})");
  EXPECT_EQ(json_text::compact_dumps(SourceRead{"questions.jsonl", false, "Is a directory"}.to_json()),
            R"({"store":"questions.jsonl","readable":false,"error":"Is a directory"})");
}

}  // namespace
}  // namespace jiv::needs
