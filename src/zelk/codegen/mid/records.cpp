/*
 * Resolves a graph value to the mid value now realizing it; an absent one becomes an error
 * carrying its id.
 */
#include "zelk/codegen/mid/records.hpp"

namespace zelk::codegen::mid {

std::expected<MidValueId, LoweringError> lookup(const std::map<ValueId, MidValueId>& values,
                                                ValueId value) {
    const auto found = values.find(value);
    if (found == values.end()) return std::unexpected(LoweringError::UnknownValue{value});
    return found->second;
}

}  // namespace zelk::codegen::mid
