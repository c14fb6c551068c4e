// Early-return helpers for std::expected, the way errors travel through the
// program. g++ 12's std::expected has no and_then, so propagation is spelled
// with these two macros instead of nested lambdas.
//
//   TRY(do_something());                  // returns the error, drops the value
//   TRY_ASSIGN(auto config, load(path));  // binds the value or returns the error
#pragma once

#include <expected>
#include <utility>

#define TALLYFORGE_CONCAT_INNER(a, b) a##b
#define TALLYFORGE_CONCAT(a, b) TALLYFORGE_CONCAT_INNER(a, b)

#define TRY(expr)                                             \
  do {                                                        \
    auto&& try_result_ = (expr);                              \
    if (!try_result_) {                                       \
      return std::unexpected(std::move(try_result_).error()); \
    }                                                         \
  } while (false)

#define TRY_ASSIGN_IMPL(tmp, lhs, expr)             \
  auto tmp = (expr);                                \
  if (!tmp) {                                       \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  lhs = std::move(*tmp)

#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(TALLYFORGE_CONCAT(try_assign_, __LINE__), lhs, expr)
