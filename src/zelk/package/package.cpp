/*
 * Gives each exchange activity kind the fixed text that its fmt formatter prints.
 */
#include "zelk/package/package.hpp"

namespace zelk::package {

std::string_view name(ExchangeActivityKind kind) {
    switch (kind) {
        case ExchangeActivityKind::Send:
            return "Send";
        case ExchangeActivityKind::Receive:
            return "Receive";
        case ExchangeActivityKind::PartnerBusy:
            return "PartnerBusy";
    }
    // Reached only by a value cast from outside the three enumerators.
    return "ExchangeActivityKind(?)";
}

}  // namespace zelk::package
