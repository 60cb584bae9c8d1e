#pragma once

#include <fmt/format.h>

#include "zelk/codegen/low/program.hpp"
#include "zelk/support/debug.hpp"

namespace zelk::codegen::low {

// Two equally shaped boxes: `source` moves into `destination`, element for
// element. Tile lowering moves data by lists of these.
struct ViewMapping {
    ShardView source;
    ShardView destination;

    friend auto operator<=>(const ViewMapping&, const ViewMapping&) = default;
    friend bool operator==(const ViewMapping&, const ViewMapping&) = default;
};

}  // namespace zelk::codegen::low

template <>
struct fmt::formatter<zelk::codegen::low::ViewMapping> : zelk::support::PlainFormatter {
    auto format(const zelk::codegen::low::ViewMapping& mapping, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "({}, {})", mapping.source, mapping.destination);
    }
};
