/*
 * Throws the caller's message as an InvariantViolation, so control never returns.
 */
#include "zelk/support/invariant.hpp"

namespace zelk::support {

void fail_invariant(const std::string& message) { throw InvariantViolation(message); }

}  // namespace zelk::support
