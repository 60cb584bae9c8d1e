/*
 * Does the address arithmetic of tile programs and prints their records as text for debugging. The
 * record formatters chain calls on Record, which writes the name, braces and commas and hands each
 * value to a write overload. Those overloads unwrap optionals and vectors and pass other values to
 * fmt, so a nested record reaches its own formatter and a whole TileProgram prints recursively.
 * Each write returns the advanced output iterator, and the next one must continue from it.
 */
#include "zelk/target/program.hpp"

#include <string_view>

#include "zelk/support/checked.hpp"

namespace zelk::target {

// Keeps the kind of address and adds only to its byte part: RepeatPointer{2, 8} moved by 4 becomes
// RepeatPointer{2, 12}. The result is a new value; this one stays as it is.
std::optional<TileAddress> TileAddress::offset_by(std::uint32_t bytes) const {
    if (const auto* absolute = std::get_if<Absolute>(&value)) {
        const auto address = support::checked_add(absolute->address, bytes);
        if (!address) return std::nullopt;
        return TileAddress(Absolute{*address});
    }
    // With two alternatives, what is not Absolute is a RepeatPointer. The overflow check covers
    // the offset alone, since the pointer's current value depends on the iteration and is not held
    // here.
    const auto& pointer = std::get<RepeatPointer>(value);
    const auto offset = support::checked_add(pointer.offset, bytes);
    if (!offset) return std::nullopt;
    return TileAddress(RepeatPointer{pointer.index, *offset});
}

}  // namespace zelk::target

namespace {

using Out = fmt::format_context::iterator;

// Every overload is declared before the templates that call it: the records'
// own namespace does not see these helpers through argument lookup.
template <class T>
Out write(Out out, const T& value);
Out write(Out out, bool value);
Out write(Out out, const std::string& text);
template <class T>
Out write(Out out, const std::optional<T>& value);
template <class T>
Out write(Out out, const std::vector<T>& values);

// The fallback for numbers and records: fmt picks the formatter of T, which for a record leads
// back to the definitions below.
template <class T>
Out write(Out out, const T& value) {
    return fmt::format_to(out, "{}", value);
}

Out write(Out out, bool value) {
    return fmt::format_to(out, "{}", value);
}

// A plain function wins over the template for std::string, so text prints in quotes and an empty
// symbol still shows.
Out write(Out out, const std::string& text) {
    return fmt::format_to(out, "\"{}\"", text);
}

// More specialized than the fallback, so overload resolution prefers it. The content goes through
// write again, which lets optionals, vectors and strings nest: a held 5 prints as Some(5).
template <class T>
Out write(Out out, const std::optional<T>& value) {
    if (!value) return fmt::format_to(out, "None");
    out = fmt::format_to(out, "Some(");
    out = write(out, *value);
    return fmt::format_to(out, ")");
}

// Elements also go through write, so 1 and 2 print as [1, 2] and an empty vector as [].
template <class T>
Out write(Out out, const std::vector<T>& values) {
    out = fmt::format_to(out, "[");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out = fmt::format_to(out, ", ");
        out = write(out, values[i]);
    }
    return fmt::format_to(out, "]");
}

// Writes "Name { field: value, ... }".
class Record {
  public:
    // Doubled braces are fmt's escape for a literal brace.
    Record(Out out, std::string_view name) : out_(fmt::format_to(out, "{} {{ ", name)) {}

    // Fields print in the order of the calls. Returning a reference allows chaining on a temporary
    // Record, which lives until the full expression, finish() included, has ended.
    template <class T>
    Record& field(std::string_view name, const T& value) {
        if (!first_) out_ = fmt::format_to(out_, ", ");
        first_ = false;
        out_ = fmt::format_to(out_, "{}: ", name);
        out_ = write(out_, value);
        return *this;
    }

    // The formatter must return this iterator to fmt, so that whatever follows is written after
    // the closing brace.
    Out finish() { return fmt::format_to(out_, " }}"); }

  private:
    Out out_;
    // True until the first field is written; it keeps a comma from appearing before that field.
    bool first_ = true;
};

}  // namespace

namespace t = zelk::target;

// A default profile prints as StepProfile { before: None, after: None }.
Out fmt::formatter<t::StepProfile>::format(const t::StepProfile& v,
                                           fmt::format_context& ctx) const {
    return Record(ctx.out(), "StepProfile")
        .field("before", v.before)
        .field("after", v.after)
        .finish();
}

Out fmt::formatter<t::PlacedExchangeRow>::format(const t::PlacedExchangeRow& v,
                                                 fmt::format_context& ctx) const {
    return Record(ctx.out(), "PlacedExchangeRow")
        .field("address", v.address)
        .field("words", v.words)
        .finish();
}

Out fmt::formatter<t::ExchangePatch>::format(const t::ExchangePatch& v,
                                             fmt::format_context& ctx) const {
    return Record(ctx.out(), "ExchangePatch")
        .field("word_offset", v.word_offset)
        .field("values", v.values)
        .finish();
}

Out fmt::formatter<t::ExchangeSetupPatch>::format(const t::ExchangeSetupPatch& v,
                                                  fmt::format_context& ctx) const {
    return Record(ctx.out(), "ExchangeSetupPatch")
        .field("offsets", v.offsets)
        .field("values", v.values)
        .finish();
}

// The calls follow the declaration order of the struct, but nothing ties the two together: a field
// added to ExchangeStep is printed only once it is also listed here.
Out fmt::formatter<t::ExchangeStep>::format(const t::ExchangeStep& v,
                                            fmt::format_context& ctx) const {
    return Record(ctx.out(), "ExchangeStep")
        .field("active", v.active)
        .field("incoming_base", v.incoming_base)
        .field("preserve_base_registers", v.preserve_base_registers)
        .field("incoming_mux", v.incoming_mux)
        .field("incoming_format", v.incoming_format)
        .field("incoming_mux_pair", v.incoming_mux_pair)
        .field("incoming_dcount", v.incoming_dcount)
        .field("sync_in_program", v.sync_in_program)
        .field("program", v.program)
        .field("setup_patch", v.setup_patch)
        .field("repeat_patches", v.repeat_patches)
        .field("profile", v.profile)
        .finish();
}

// Absolute holds a single number and prints in a short form, in decimal: address 0x4000 gives
// Absolute(16384).
Out fmt::formatter<t::TileAddress>::format(const t::TileAddress& v,
                                           fmt::format_context& ctx) const {
    if (const auto* absolute = std::get_if<t::TileAddress::Absolute>(&v.value))
        return fmt::format_to(ctx.out(), "Absolute({})", absolute->address);
    const auto& pointer = std::get<t::TileAddress::RepeatPointer>(v.value);
    return Record(ctx.out(), "RepeatPointer")
        .field("index", pointer.index)
        .field("offset", pointer.offset)
        .finish();
}

Out fmt::formatter<t::ComputeStep>::format(const t::ComputeStep& v,
                                           fmt::format_context& ctx) const {
    return Record(ctx.out(), "ComputeStep")
        .field("symbol", v.symbol)
        .field("output_address", v.output_address)
        .field("input_addresses", v.input_addresses)
        .field("arguments", v.arguments)
        .field("profile", v.profile)
        .finish();
}

// Prints under the same name as the RepeatPointer alternative of TileAddress; the field names tell
// the loop's pointer from an operand's reference to it.
Out fmt::formatter<t::RepeatPointer>::format(const t::RepeatPointer& v,
                                             fmt::format_context& ctx) const {
    return Record(ctx.out(), "RepeatPointer")
        .field("initial_address", v.initial_address)
        .field("stride_bytes", v.stride_bytes)
        .finish();
}

// The body holds TileStep values, so printing recurses once per nested repeat and stops at a body
// without further repeats.
Out fmt::formatter<t::RepeatStep>::format(const t::RepeatStep& v, fmt::format_context& ctx) const {
    return Record(ctx.out(), "RepeatStep")
        .field("count", v.count)
        .field("iterated_pointers", v.iterated_pointers)
        .field("body", v.body)
        .field("profile", v.profile)
        .finish();
}

// The breakpoint is an 8-bit unsigned integer, which fmt prints as a number and not as a
// character.
Out fmt::formatter<t::CheckpointStep>::format(const t::CheckpointStep& v,
                                              fmt::format_context& ctx) const {
    return Record(ctx.out(), "CheckpointStep")
        .field("operation", v.operation)
        .field("breakpoint", v.breakpoint)
        .field("profile", v.profile)
        .finish();
}

Out fmt::formatter<t::TileStep>::format(const t::TileStep& v, fmt::format_context& ctx) const {
    // Indexed by the variant's alternative, so the order must match the one declared in TileStep;
    // a new alternative needs its name at the same position.
    static constexpr std::string_view names[] = {"Exchange", "Compute", "Repeat", "Checkpoint"};
    auto out = fmt::format_to(ctx.out(), "{}(", names[v.value.index()]);
    // The visitor calls write with the concrete step type, so the text reads, for example,
    // Compute(ComputeStep { ... }).
    out = std::visit([&](const auto& step) { return write(out, step); }, v.value);
    return fmt::format_to(out, ")");
}

Out fmt::formatter<t::TileProgram>::format(const t::TileProgram& v,
                                           fmt::format_context& ctx) const {
    return Record(ctx.out(), "TileProgram").field("tile", v.tile).field("steps", v.steps).finish();
}

Out fmt::formatter<t::HostPhase>::format(const t::HostPhase& v, fmt::format_context& ctx) const {
    return Record(ctx.out(), "HostPhase")
        .field("address", v.address)
        .field("active", v.active)
        .field("run_table", v.run_table)
        .finish();
}

// With no phases the three lists still appear, each as [].
Out fmt::formatter<t::HostProgram>::format(const t::HostProgram& v,
                                           fmt::format_context& ctx) const {
    return Record(ctx.out(), "HostProgram")
        .field("initialize", v.initialize)
        .field("inputs", v.inputs)
        .field("outputs", v.outputs)
        .finish();
}
