/*
 * Defines distinct id types by instantiating one strong-id template with different empty tags, so
 * an operation's id and a value's id are separate C++ types even where both hold the same number.
 * Each tag also carries its type's printable name.
 */
#pragma once

// Identifiers of graph values, operations, value sequences and planned values.

#include <string_view>

#include "zelk/support/strong_id.hpp"

namespace zelk::codegen {

struct ValueIdTag {
    static constexpr std::string_view name = "ValueId";
};
struct OperationIdTag {
    static constexpr std::string_view name = "OperationId";
};
struct ValueSequenceIdTag {
    static constexpr std::string_view name = "ValueSequenceId";
};
struct MidValueIdTag {
    static constexpr std::string_view name = "MidValueId";
};

using ValueId = support::StrongId<ValueIdTag>;
using OperationId = support::StrongId<OperationIdTag>;
using ValueSequenceId = support::StrongId<ValueSequenceIdTag>;
using MidValueId = support::StrongId<MidValueIdTag>;

}  // namespace zelk::codegen
