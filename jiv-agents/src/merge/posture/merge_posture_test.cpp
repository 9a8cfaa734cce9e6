/*
 * Pins the embedded vocabulary, the action chosen for a message, its effect on the real
 * environment variable, and the two rewrites that put the flag into a message. The tables lean on
 * the difference between Unicode blanks, which split words, and the plain space, which alone sets
 * off the flag. The environment test changes TARGET_NO_MERGE in this process, with a separate
 * scope for each case.
 */
#include "merge/posture/merge_posture.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
using namespace jiv::merge_posture;
using Kind = PostureAction::Kind;

// The literals in the other tests are spelled to match this table, so a change to the vocabulary
// shows here first.
TEST(MergePosture, TheEmbeddedTable) {
  const Carrier& c = carrier();
  EXPECT_EQ(c.spellings, (std::vector<std::string>{"/target", "/jiv:target", "$jiv:target"}));
  EXPECT_EQ(c.flag, "--no-merge");
  EXPECT_EQ(c.legacy_token, "no-merge");
}

// The inherited value is absent in every case, so the kind follows from the text alone. A command
// in capitals or a missing command word holds. A command without a properly spaced flag clears,
// unless the legacy token stands in it as a spaced word, which holds.
TEST(MergePosture, WhatEachMessageDoes) {
  struct Case {
    std::string message;
    Kind kind;
  } cases[] = {
      {"/target --no-merge fix the login", Kind::Arm},
      {"/target fix the login --no-merge", Kind::Arm},
      {"  /jiv:target\u3000fix --no-merge", Kind::Arm},  // any Unicode blank ends the first word
      {"/jiv:target\u3000--no-merge", Kind::Clear},      // but only a space delimits the flag
      {"$jiv:target x --no-merge", Kind::Arm},
      {"/target fix the login --no-merge.", Kind::Clear},
      {"/target\t--no-merge", Kind::Clear},  // only a space delimits the flag
      {"/TARGET --no-merge", Kind::Hold},
      {"/target fix no-merge now", Kind::Hold},
      {"/target fix it", Kind::Clear},
      {"fix it --no-merge", Kind::Hold},
      {"", Kind::Hold},
      {"   ", Kind::Hold},
  };
  for (const auto& c : cases) EXPECT_EQ(posture_action(c.message, std::nullopt).kind, c.kind) << c.message;
}

// Runs the real set and unset and checks three results together: the variable afterwards, the
// returned flag and the exact stderr text. An inherited "0" ends as "1" when the message carries
// the flag, while plain work leaves an inherited "1" as it was.
TEST(MergePosture, TheMessageDecidesTheEnvironment) {
  struct Case {
    std::string message;
    // No value means the variable is not set, which differs from the empty string: both end up
    // unset for "/target fix it", and neither gives a notice.
    std::optional<std::string> inherited;
    std::optional<std::string> after;
    bool notice;
  } cases[] = {
      {"/target fix it", "1", std::nullopt, true},           {"/target fix it", "", std::nullopt, false},
      {"/target fix it", std::nullopt, std::nullopt, false}, {"/target --no-merge fix it", std::nullopt, "1", false},
      {"/target --no-merge fix it", "0", "1", false},        {"plain work", "1", "1", false},
      {"/target fix no-merge now", "1", "1", false},
      // An inherited value that is not valid Unicode counts as absent: cleared without a notice.
      {"/target fix it", "\xff\xfe", std::nullopt, false},
      {"/target --no-merge fix it", "\xff", "1", false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that what one message sets or clears is not what the next one
    // inherits.
    t::EnvScope env("TARGET_NO_MERGE", c.inherited);
    testing::internal::CaptureStderr();
    bool printed = apply_env_from_message(c.message);
    std::string err = testing::internal::GetCapturedStderr();
    // Read through getenv so that unset, a null pointer, stays distinct from set but empty.
    const char* now = std::getenv("TARGET_NO_MERGE");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after) << c.message;
    EXPECT_EQ(printed, c.notice) << c.message;
    EXPECT_EQ(err, c.notice ? "jiv agents spawn: inherited TARGET_NO_MERGE cleared; the /target-family message "
                              "carries no --no-merge flag and the message is authoritative\n"
                            : "")
        << c.message;
  }
}

// Both rewrites start from the same original message, not from each other's result. For "/target
// ab-1\tx no-merge" the first swaps the last word and gives "/target ab-1 x --no-merge"; the
// second leaves the legacy token where it is and gives "/target --no-merge ab-1 x no-merge".
TEST(MergePosture, LegacyTokenAndInjection) {
  struct Case {
    std::string message, normalized, injected;
  };
  // The rows with doubled blanks show when spacing is kept: "/target   fix   it" passes through
  // normalizing untouched, but injection rebuilds it with single blanks. A message that already
  // has the flag between spaces keeps its double blank in both.
  for (const Case& c : std::vector<Case>{
           {"/target no-merge ab-1", "/target --no-merge ab-1", "/target --no-merge no-merge ab-1"},
           {"/target  ab-1\tx no-merge", "/target ab-1 x --no-merge", "/target --no-merge ab-1 x no-merge"},
           {"/target ab-1 no-merge x", "/target ab-1 no-merge x", "/target --no-merge ab-1 no-merge x"},
           {"/target no-merge", "/target --no-merge", "/target --no-merge no-merge"},
           {"/target ab-1", "/target ab-1", "/target --no-merge ab-1"},
           {"/target", "/target", "/target --no-merge"},
           {"$jiv:target --no-merge  ab-1", "$jiv:target --no-merge  ab-1", "$jiv:target --no-merge  ab-1"},
           {"/blueprint no-merge ab-1", "/blueprint no-merge ab-1", "/blueprint no-merge ab-1"},
           {"/jiv:target no-merge fix it", "/jiv:target --no-merge fix it", "/jiv:target --no-merge no-merge fix it"},
           {"$jiv:target fix it no-merge", "$jiv:target fix it --no-merge", "$jiv:target --no-merge fix it no-merge"},
           {"/target fix no-merge now", "/target fix no-merge now", "/target --no-merge fix no-merge now"},
           {"/target   fix   it", "/target   fix   it", "/target --no-merge fix it"},
           {"/TARGET --no-merge", "/TARGET --no-merge", "/TARGET --no-merge"},
           {"/TARGET no-merge x", "/TARGET no-merge x", "/TARGET no-merge x"},
           // A flag held only by a tab is not carried, so it is put in once more.
           {"/target\t--no-merge", "/target\t--no-merge", "/target --no-merge --no-merge"},
           {"", "", ""},
       }) {
    EXPECT_EQ(normalize_legacy_no_merge(c.message), c.normalized) << c.message;
    EXPECT_EQ(inject_no_merge(c.message), c.injected) << c.message;
  }
}
