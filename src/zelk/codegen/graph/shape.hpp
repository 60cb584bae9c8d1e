#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "zelk/support/debug.hpp"

namespace zelk::codegen {

// The extents of a tensor, outermost axis first. Any list is a shape: rank 0
// and zero extents are valid.
class TensorShape {
public:
    TensorShape() = default;
    TensorShape(std::initializer_list<std::uint32_t> extents) : extents_(extents) {}
    explicit TensorShape(std::span<const std::uint32_t> extents)
        : extents_(extents.begin(), extents.end()) {}
    explicit TensorShape(std::vector<std::uint32_t> extents) : extents_(std::move(extents)) {}

    [[nodiscard]] std::span<const std::uint32_t> extents() const { return extents_; }
    [[nodiscard]] std::size_t rank() const { return extents_.size(); }
    [[nodiscard]] std::uint32_t operator[](std::size_t axis) const { return extents_[axis]; }
    [[nodiscard]] auto begin() const { return extents_.begin(); }
    [[nodiscard]] auto end() const { return extents_.end(); }

    // Product of the extents in 64 bits (1 for rank 0). Counts beyond 2^64 - 1
    // are outside the model; they saturate rather than wrap.
    [[nodiscard]] std::uint64_t elements() const;

    [[nodiscard]] std::uint64_t hash() const;

    friend auto operator<=>(const TensorShape&, const TensorShape&) = default;
    friend bool operator==(const TensorShape&, const TensorShape&) = default;

private:
    std::vector<std::uint32_t> extents_;
};

}  // namespace zelk::codegen

template <>
struct fmt::formatter<zelk::codegen::TensorShape> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::TensorShape& shape,
                                         fmt::format_context& ctx) const;
};

template <>
struct std::hash<zelk::codegen::TensorShape> {
    std::size_t operator()(const zelk::codegen::TensorShape& shape) const noexcept {
        return static_cast<std::size_t>(shape.hash());
    }
};
