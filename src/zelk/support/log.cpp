/*
 * Routes events and spans to the one installed receiver and lets that receiver be swapped while
 * other threads log. Each delivery counts itself in, loads the receiver, asks whether it accepts
 * the level and target, and only then calls it. The guard restores the previous receiver and waits
 * for the count to reach zero. CaptureReceiver sits at the receiving end and turns each record
 * into owned strings, kept under a mutex.
 */
#include "zelk/support/log.hpp"

#include <ostream>
#include <thread>

namespace zelk::support::log {
namespace detail {
namespace {

// Deliveries in progress. A delivery registers here before it reads the
// receiver, and a guard that uninstalls a receiver waits for the count to drop
// to zero; with sequentially consistent operations on both sides no delivery
// can still hold the old receiver once the wait ends.
std::atomic<std::uint32_t> deliveries{0};

// Counts by scope, so the count also drops on an early return or when a receiver throws.
class Delivery {
public:
    Delivery() noexcept { deliveries.fetch_add(1); }
    ~Delivery() { deliveries.fetch_sub(1); }
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Call only while a Delivery is alive: a pointer loaded before counting in could outlast its
    // receiver.
    [[nodiscard]] static Receiver* receiver() noexcept { return installed_receiver.load(); }
};

}  // namespace

void emit(const Event& event) {
    const Delivery delivery;
    // The receiver may have been uninstalled since the call site's own check, so null is tested
    // again.
    Receiver* receiver = Delivery::receiver();
    if (receiver == nullptr || !receiver->enabled(event.level, event.target)) return;
    receiver->on_event(event);
}

bool is_enabled(Level level, std::string_view target) {
    const Delivery delivery;
    const Receiver* receiver = Delivery::receiver();
    return receiver != nullptr && receiver->enabled(level, target);
}

const Receiver* enter_span(const SpanRecord& span) {
    const Delivery delivery;
    Receiver* receiver = Delivery::receiver();
    if (receiver == nullptr || !receiver->enabled(span.level, span.target)) return nullptr;
    receiver->on_span_enter(span);
    // The pointer serves as the span's identity at exit; null, for a refused span, makes the Span
    // skip its exit.
    return receiver;
}

void exit_span(const Receiver* entered, const SpanRecord& span) noexcept {
    const Delivery delivery;
    Receiver* receiver = Delivery::receiver();
    // Compare only, never dereference `entered`: its receiver may already be destroyed. Span
    // passes a non-null pointer, so a match also rules out null.
    if (receiver != entered) return;
    // Runs in a destructor: a receiver that fails to record an exit cannot
    // report it to anyone, and must not end the process.
    try {
        receiver->on_span_exit(span);
    } catch (...) {
    }
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warn";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            return "trace";
    }
    return "unknown";
}

ScopedReceiver::ScopedReceiver(Receiver& receiver) noexcept
    : previous_(detail::installed_receiver.exchange(&receiver)) {}

ScopedReceiver::~ScopedReceiver() {
    // The store must precede the wait, so that deliveries starting later load the previous
    // receiver. The wait covers every delivery in progress, whichever receiver it uses. Destroying
    // a guard inside a receiver callback would spin forever, since that delivery's own count
    // cannot drop.
    detail::installed_receiver.store(previous_);
    while (detail::deliveries.load() != 0) std::this_thread::yield();
}

std::optional<std::string> CapturedRecord::field(std::string_view name) const {
    for (const CapturedField& captured : fields) {
        if (captured.name == name) return captured.value;
    }
    return std::nullopt;
}

void PrintTo(const CapturedRecord& record, std::ostream* out) {
    *out << fmt::format("{}", record);
}

bool CaptureReceiver::enabled(Level level, std::string_view /*target*/) const {
    // Lower values are more severe: with Info as the limit, Error and Warn pass while Debug and
    // Trace do not.
    return level <= most_verbose_;
}

void CaptureReceiver::on_event(const Event& event) {
    record(RecordKind::Event, event.level, event.target, event.message, event.fields);
}

void CaptureReceiver::on_span_enter(const SpanRecord& span) {
    record(RecordKind::SpanEnter, span.level, span.target, span.name, span.fields);
}

void CaptureReceiver::on_span_exit(const SpanRecord& span) {
    record(RecordKind::SpanExit, span.level, span.target, span.name, span.fields);
}

void CaptureReceiver::record(RecordKind kind, Level level, std::string_view target,
                             std::string_view message, std::span<const FieldRef> fields) {
    // Format outside the lock: values may be large, and other threads keep logging.
    CapturedRecord captured{kind, level, std::string(target), std::string(message), {}};
    captured.fields.reserve(fields.size());
    // The fields only refer to the caller's values, so their text must be taken before this call
    // returns.
    for (const FieldRef& field : fields)
        captured.fields.push_back({std::string(field.name()), field.value()});
    // Arrival order is the order in which threads take this lock, not the order in which they
    // began logging.
    const std::lock_guard lock(mutex_);
    records_.push_back(std::move(captured));
}

std::vector<CapturedRecord> CaptureReceiver::records() const {
    // Returns a copy made under the lock, so later records do not change what the caller holds.
    const std::lock_guard lock(mutex_);
    return records_;
}

std::vector<CapturedRecord> CaptureReceiver::events() const {
    const std::lock_guard lock(mutex_);
    std::vector<CapturedRecord> events;
    for (const CapturedRecord& record : records_) {
        if (record.kind == RecordKind::Event) events.push_back(record);
    }
    return events;
}

}  // namespace zelk::support::log

// A span entry at Info with target "t", name "n" and field a = 1 prints as "enter info t: n a=1";
// an event has no prefix.
fmt::format_context::iterator fmt::formatter<zelk::support::log::CapturedRecord>::format(
    const zelk::support::log::CapturedRecord& record, fmt::format_context& ctx) const {
    using zelk::support::log::RecordKind;
    auto out = ctx.out();
    switch (record.kind) {
        case RecordKind::Event:
            break;
        case RecordKind::SpanEnter:
            out = fmt::format_to(out, "enter ");
            break;
        case RecordKind::SpanExit:
            out = fmt::format_to(out, "exit ");
            break;
    }
    out = fmt::format_to(out, "{} {}: {}", record.level, record.target, record.message);
    for (const auto& field : record.fields)
        out = fmt::format_to(out, " {}={}", field.name, field.value);
    return out;
}
