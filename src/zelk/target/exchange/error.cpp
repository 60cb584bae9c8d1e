/*
 * Turns an ExchangeError into text for fmt. The formatter visits the error's variant with
 * DebugWriter, whose overload for the held alternative writes that alternative's name and fields
 * to the output.
 */
#include "zelk/target/exchange/error.hpp"

namespace {

using zelk::target::exchange::ExchangeError;

// std::visit needs an overload for each alternative, so adding one to ExchangeError without a case
// here stops the build.
struct DebugWriter {
    fmt::format_context::iterator out;

    auto operator()(const ExchangeError::Tile& v) const {
        return fmt::format_to(out, "Tile({})", v.tile);
    }
    auto operator()(const ExchangeError::DuplicateTile&) const {
        return fmt::format_to(out, "DuplicateTile");
    }
    auto operator()(const ExchangeError::Count& v) const {
        return fmt::format_to(out, "Count({})", v.words);
    }
    auto operator()(const ExchangeError::ReceiverSet&) const {
        return fmt::format_to(out, "ReceiverSet");
    }
    // The phrase is written between quotes as it stands, with no escaping, so a phrase containing
    // a quote would print ambiguously.
    auto operator()(const ExchangeError::Schedule& v) const {
        return fmt::format_to(out, "Schedule(\"{}\")", v.phrase);
    }
    // Doubled braces print as single ones, giving for example PlanOffsetRange { cycles: 5,
    // maximum: 4 }.
    auto operator()(const ExchangeError::PlanOffsetRange& v) const {
        return fmt::format_to(out, "PlanOffsetRange {{ cycles: {}, maximum: {} }}", v.cycles,
                              v.maximum);
    }
    auto operator()(const ExchangeError::Address& v) const {
        return fmt::format_to(out, "Address({})", v.address);
    }
    auto operator()(const ExchangeError::HostPacket&) const {
        return fmt::format_to(out, "HostPacket");
    }
};

}  // namespace

fmt::format_context::iterator fmt::formatter<zelk::target::exchange::ExchangeError>::format(
    const zelk::target::exchange::ExchangeError& error, fmt::format_context& ctx) const {
    // Both "{}" and "{:?}" print the debug form: the error has no text of its own.
    return std::visit(DebugWriter{ctx.out()}, error.value);
}
