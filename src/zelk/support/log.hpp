#pragma once

// Structured diagnostics: events with a level, a target (the emitting module's
// path), a fixed message and named fields, and RAII spans around a stage.
//
//   log::event(log::Level::Error, "zelk_codegen::place", "tile allocation does not fit",
//              log::field("tile", tile), log::field("class", memory_class));
//
//   log::Span span(log::Level::Info, "zelk_codegen::mid", "zelk_codegen.mid.lower",
//                  log::field("tile_count", tile_count));
//
// One process-wide receiver takes everything. None is installed by default, and
// then an event or span costs one atomic load: a field only refers to its value,
// and values are formatted when an installed receiver accepts the level and
// target and asks for them. Targets, messages, span names and field names are
// expected to be string literals; field values must outlive the call (use
// `log::field` inside the call expression, never keep one).

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zelk/support/debug.hpp"

namespace zelk::support::log {

// Ordered from the most to the least severe; a receiver accepting `Debug` usually
// accepts everything before it as well.
enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

[[nodiscard]] std::string_view level_name(Level level) noexcept;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Field values print their debug form: "{:?}" where the formatter has one,
// absent optionals as "None" and present ones as "Some(value)".
template <class T>
void append_value(std::string& out, const T& value) {
    if constexpr (IsOptional<T>::value) {
        if (!value.has_value()) {
            out += "None";
            return;
        }
        out += "Some(";
        append_value(out, *value);
        out += ')';
    } else if constexpr (std::is_base_of_v<DebugAwareFormatter, fmt::formatter<T>>) {
        fmt::format_to(std::back_inserter(out), "{:?}", value);
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

template <class T>
struct Loggable : std::bool_constant<fmt::is_formattable<T>::value> {};
template <class T>
struct Loggable<std::optional<T>> : Loggable<T> {};

}  // namespace detail

// A named field as the call site writes it: the name and a reference to the value.
template <class T>
struct Field {
    std::string_view name;
    const T& value;
};

template <class T>
[[nodiscard]] Field<T> field(std::string_view name, const T& value) noexcept {
    static_assert(detail::Loggable<T>::value, "a log field value needs a {fmt} formatter");
    return {name, value};
}

// A named field as a receiver sees it; its value is formatted only on request.
class FieldRef {
public:
    template <class T>
    explicit FieldRef(const Field<T>& field) noexcept
        : name_(field.name), value_(&field.value), append_(&append_typed<T>) {}

    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    void append_value(std::string& out) const { append_(value_, out); }
    [[nodiscard]] std::string value() const {
        std::string out;
        append_value(out);
        return out;
    }

private:
    template <class T>
    static void append_typed(const void* value, std::string& out) {
        detail::append_value(out, *static_cast<const T*>(value));
    }

    std::string_view name_;
    const void* value_;
    void (*append_)(const void*, std::string&);
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const FieldRef> fields;
};

// A span's entry carries its fields; its exit carries none.
struct SpanRecord {
    Level level;
    std::string_view target;
    std::string_view name;
    std::span<const FieldRef> fields;
};

// Where events and spans go. Called from any thread, concurrently; an
// implementation must be thread-safe. Nothing is formatted unless `enabled`
// answers true for the level and target.
class Receiver {
public:
    virtual ~Receiver() = default;
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void on_event(const Event& event) = 0;
    virtual void on_span_enter(const SpanRecord& span) = 0;
    virtual void on_span_exit(const SpanRecord& span) = 0;
};

namespace detail {

inline std::atomic<Receiver*> installed_receiver{nullptr};

[[nodiscard]] inline bool any_receiver() noexcept {
    return installed_receiver.load(std::memory_order_acquire) != nullptr;
}

void emit(const Event& event);
[[nodiscard]] bool is_enabled(Level level, std::string_view target);
[[nodiscard]] const Receiver* enter_span(const SpanRecord& span);
void exit_span(const Receiver* entered, const SpanRecord& span) noexcept;

}  // namespace detail

// Whether a receiver is installed at all: a stage whose events must reach it
// in order runs its parallel work in turn only then.
[[nodiscard]] inline bool receiving() noexcept {
    return detail::any_receiver();
}

// Whether an installed receiver wants this level and target; lets a call site
// skip computing field values that only a log event would read.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) {
    return detail::any_receiver() && detail::is_enabled(level, target);
}

template <class... Ts>
void event(Level level, std::string_view target, std::string_view message,
           const Field<Ts>&... fields) {
    if (!detail::any_receiver()) [[likely]]
        return;
    const std::array<FieldRef, sizeof...(Ts)> refs{FieldRef(fields)...};
    detail::emit(Event{level, target, message, refs});
}

// Reports its entry when built and its exit when destroyed, both to the
// receiver installed at entry (the exit is dropped if that receiver has been
// replaced meanwhile).
class Span {
public:
    template <class... Ts>
    [[nodiscard]] Span(Level level, std::string_view target, std::string_view name, const Field<Ts>&... fields)
        : level_(level), target_(target), name_(name) {
        if (!detail::any_receiver()) [[likely]]
            return;
        const std::array<FieldRef, sizeof...(Ts)> refs{FieldRef(fields)...};
        entered_ = detail::enter_span(SpanRecord{level, target, name, refs});
    }

    ~Span() {
        if (entered_ != nullptr)
            detail::exit_span(entered_, SpanRecord{level_, target_, name_, {}});
    }

    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    Level level_;
    std::string_view target_;
    std::string_view name_;
    const Receiver* entered_ = nullptr;
};

// Installs a receiver for its lifetime and then puts the previous one back.
// Guards nest: destroy them in reverse order of construction. The destructor
// waits until no thread is still delivering to the receiver, so the receiver
// may be destroyed right after its guard.
class ScopedReceiver {
public:
    explicit ScopedReceiver(Receiver& receiver) noexcept;
    ~ScopedReceiver();

    ScopedReceiver(const ScopedReceiver&) = delete;
    ScopedReceiver& operator=(const ScopedReceiver&) = delete;

private:
    Receiver* previous_;
};

struct CapturedField {
    std::string name;
    std::string value;

    friend bool operator==(const CapturedField&, const CapturedField&) = default;
};

enum class RecordKind : std::uint8_t { Event, SpanEnter, SpanExit };

// One event or span entry or exit, with every value already formatted.
// `message` holds the span name for span records.
struct CapturedRecord {
    RecordKind kind = RecordKind::Event;
    Level level = Level::Error;
    std::string target;
    std::string message;
    std::vector<CapturedField> fields;

    // The value of the first field with this name.
    [[nodiscard]] std::optional<std::string> field(std::string_view name) const;

    friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

void PrintTo(const CapturedRecord& record, std::ostream* out);

// Keeps every record up to a level, in arrival order; for tests.
//
//   log::CaptureReceiver capture;
//   log::ScopedReceiver installed(capture);
class CaptureReceiver final : public Receiver {
public:
    explicit CaptureReceiver(Level most_verbose = Level::Trace) noexcept
        : most_verbose_(most_verbose) {}

    [[nodiscard]] bool enabled(Level level, std::string_view target) const override;
    void on_event(const Event& event) override;
    void on_span_enter(const SpanRecord& span) override;
    void on_span_exit(const SpanRecord& span) override;

    [[nodiscard]] std::vector<CapturedRecord> records() const;
    // Only the events, without span entries and exits.
    [[nodiscard]] std::vector<CapturedRecord> events() const;

private:
    void record(RecordKind kind, Level level, std::string_view target, std::string_view message,
                std::span<const FieldRef> fields);

    Level most_verbose_;
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

}  // namespace zelk::support::log

template <>
struct fmt::formatter<zelk::support::log::Level> : zelk::support::PlainFormatter {
    auto format(zelk::support::log::Level level, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", zelk::support::log::level_name(level));
    }
};

template <>
struct fmt::formatter<zelk::support::log::CapturedRecord> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::support::log::CapturedRecord& record,
                                         fmt::format_context& ctx) const;
};
