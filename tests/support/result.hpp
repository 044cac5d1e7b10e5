#pragma once
// Assertions on utils::Result: a failure shows the expression and the error's text.
//
//   ASSERT_OK(client.WriteText("hello"));
//   EXPECT_EQ(testutil::ErrorText(ws->Read(msg)), "i/o timeout");
#include <gtest/gtest.h>

#include <string>

#include "utils/result.hpp"

namespace testutil {

template <class T>
::testing::AssertionResult IsOk(const char* expr, const utils::Result<T>& r) {
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << r.error().Message();
}

// The text a call failed with, or "" when it succeeded: for comparing against the text expected.
template <class T>
std::string ErrorText(const utils::Result<T>& r) {
  return r.ok() ? std::string() : r.error().Message();
}

}  // namespace testutil

#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testutil::IsOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testutil::IsOk, expr)
