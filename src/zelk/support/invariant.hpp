#pragma once

#include <stdexcept>
#include <string>

namespace zelk::support {

// A broken internal invariant: a bug in the library, never a property of the
// input. Thrown rather than aborting so that a check runner fails only the
// check that hit it; uncaught, it ends the process with the message.
class InvariantViolation : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] void fail_invariant(const std::string& message);

}  // namespace zelk::support
