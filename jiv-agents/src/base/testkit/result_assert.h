#pragma once
// Assertions on Result values that print the error when they fail.

#include <gtest/gtest.h>

#include "base/result/result.h"

/// Fails the test (and returns from it) unless `expr` succeeded; prints the error text.
#define ASSERT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& jiv_ok_result_ = (expr);                                                  \
    ASSERT_TRUE(jiv_ok_result_.has_value()) << ::jiv::error_text(jiv_ok_result_.error()); \
  } while (0)

/// Records a failure unless `expr` succeeded; prints the error text.
#define EXPECT_OK(expr)                                                                   \
  do {                                                                                    \
    const auto& jiv_ok_result_ = (expr);                                                  \
    EXPECT_TRUE(jiv_ok_result_.has_value()) << ::jiv::error_text(jiv_ok_result_.error()); \
  } while (0)

/// Declares or assigns `lhs` from the value of `expr`, failing the test with the
/// error text when it failed: ASSERT_OK_AND_ASSIGN(auto rows, read_rows(path));
#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL(JIV_RESULT_CONCAT(jiv_ok_assign_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                              \
  ASSERT_TRUE(tmp.has_value()) << ::jiv::error_text(tmp.error()); \
  lhs = std::move(*tmp)
