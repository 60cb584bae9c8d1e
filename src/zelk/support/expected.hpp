#pragma once

// Error propagation for std::expected (g++ 12 ships neither and_then nor transform).
//
//   auto shape = ZELK_TRY(graph.value_shape(id));
//
// evaluates the expression; on error it returns the error from the enclosing
// function (converted to that function's error type, so a wrapping variant with
// an implicit constructor from the inner error just works), otherwise it yields
// the value. Works for std::expected<void, E> as a statement too.

#include <expected>
#include <utility>

#define ZELK_TRY(...)                                                        \
    __extension__({                                                          \
        auto&& zelk_try_result_ = (__VA_ARGS__);                             \
        if (!zelk_try_result_.has_value())                                   \
            return std::unexpected(std::move(zelk_try_result_).error());     \
        std::move(zelk_try_result_).value();                                 \
    })
