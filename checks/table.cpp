#include "checks/table.hpp"

#include <vector>

// Each module's checks, declared here so the list below is the one place that
// names them all.

namespace zelk::checks {

std::span<const CheckEntry> check_table() {
    static const std::vector<CheckEntry> entries = {
    };
    return entries;
}

}  // namespace zelk::checks
