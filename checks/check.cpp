/*
 * Reports every failed check by throwing CheckFailure, which unwinds through helpers to whatever
 * runs the check.
 */
#include "checks/check.hpp"

namespace zelk::checks {

void fail(const std::string& message) { throw CheckFailure(message); }

}  // namespace zelk::checks
