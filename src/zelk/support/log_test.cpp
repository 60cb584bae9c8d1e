/*
 * Tests the logging calls from both ends: `event` and `Span` emit, and the receiver installed by a
 * `ScopedReceiver` takes delivery. Several tests install a `CaptureReceiver`, emit, and compare
 * what it recorded, while two install receivers of their own that throw or run slowly. The types
 * at the top are probes whose formatters reveal whether a field was rendered and in which form. A
 * receiver is declared before its guard throughout, so that the guard goes first and nothing is
 * delivered to a destroyed receiver.
 */
#include "zelk/support/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zelk/support/debug.hpp"
#include "zelk/support/strong_id.hpp"

namespace {

// Counts how often it is formatted.
struct Counted {
    // Points at a counter in the test, so that the formatter can count through a const reference
    // and copies share one tally.
    int* formats;
};

// Has a display text and a distinct debug form.
struct Texted {};

// The `StrongId` formatter prints this name before the number, which is how `WidgetId(9)` gets its
// text in the expected fields below.
struct WidgetIdTag {
    static constexpr std::string_view name = "WidgetId";
};
using WidgetId = zelk::support::StrongId<WidgetIdTag>;

}  // namespace

// Has to precede the first `field` call that takes a `Counted`, because a specialization must be
// declared before anything would instantiate it.
template <>
struct fmt::formatter<Counted> : zelk::support::PlainFormatter {
    auto format(const Counted& counted, fmt::format_context& ctx) const {
        ++*counted.formats;
        return fmt::format_to(ctx.out(), "counted");
    }
};

template <>
struct fmt::formatter<Texted> : zelk::support::DebugAwareFormatter {
    auto format(const Texted&, fmt::format_context& ctx) const {
        // `debug` is inherited from the base. The two texts differ so that a test can tell which
        // form the logger asked for.
        return fmt::format_to(ctx.out(), "{}", debug ? "Texted { code: 3 }" : "texted error");
    }
};

namespace zelk::support::log {
namespace {

using Fields = std::vector<CapturedField>;

TEST(Log, FormatsNothingWithoutAnInterestedReceiver) {
    int formats = 0;
    const Counted counted{&formats};
    // No receiver is installed yet, so not even an Error event may render its fields.
    event(Level::Error, "zelk_codegen::place", "tile allocation does not fit",
          field("value", counted));
    {
        const Span span(Level::Info, "zelk_codegen::mid", "zelk_codegen.mid.lower",
                        field("value", counted));
    }
    EXPECT_FALSE(enabled(Level::Error, "zelk_codegen::place"));
    EXPECT_EQ(formats, 0);

    // With the threshold at Info, the Debug event and the Trace span below are dropped before
    // their fields are rendered, and the later Info event passes.
    CaptureReceiver capture(Level::Info);
    const ScopedReceiver installed(capture);
    event(Level::Debug, "zelk_codegen::mid", "retained planning beam", field("value", counted));
    { const Span span(Level::Trace, "zelk_codegen::low", "quiet", field("value", counted)); }
    EXPECT_EQ(formats, 0);
    EXPECT_TRUE(capture.records().empty());

    event(Level::Info, "zelk_codegen::mid", "retained operator-plan finalist",
          field("value", counted));
    // The one passing event renders its field exactly once. This also shows that the counter
    // works, so the zeros above mean something.
    EXPECT_EQ(formats, 1);
}

TEST(Log, CaptureSeesLevelTargetMessageAndFieldsInOrder) {
    CaptureReceiver capture;
    const ScopedReceiver installed(capture);
    // A filled and an empty optional cover both renderings, `Some(7)` and `None`.
    const std::optional<std::uint32_t> source = 7;
    const std::optional<std::uint32_t> none;
    // An ordered set makes the expected text `{4, 16}` deterministic.
    const std::set<std::uint16_t> tile_counts{4, 16};
    event(Level::Warn, "zelk_codegen::low", "deferred low-level conversion", field("operation", 3),
          field("source", source), field("previous", none), field("shard", WidgetId(9)),
          field("error", Texted{}), field("tile_counts", tile_counts), field("aligned", false),
          field("kind", "Gemm"));

    const std::vector<CapturedRecord> records = capture.records();
    // Must be an ASSERT, since the next line would index out of bounds on an empty vector.
    ASSERT_EQ(records.size(), 1u);
    const CapturedRecord& record = records[0];
    EXPECT_EQ(record.kind, RecordKind::Event);
    EXPECT_EQ(record.level, Level::Warn);
    EXPECT_EQ(record.target, "zelk_codegen::low");
    EXPECT_EQ(record.message, "deferred low-level conversion");
    // Values are captured as text in the order they were passed. `Texted` arrives in its debug
    // form, while the string "Gemm" gets no quotes.
    EXPECT_EQ(record.fields, (Fields{{"operation", "3"},
                                     {"source", "Some(7)"},
                                     {"previous", "None"},
                                     {"shard", "WidgetId(9)"},
                                     {"error", "Texted { code: 3 }"},
                                     {"tile_counts", "{4, 16}"},
                                     {"aligned", "false"},
                                     {"kind", "Gemm"}}));
    EXPECT_EQ(record.field("source"), "Some(7)");
    // An unknown name gives `nullopt`, which stays distinct from a field whose text is empty.
    EXPECT_EQ(record.field("missing"), std::nullopt);
    EXPECT_EQ(
        fmt::format("{}", record),
        "warn zelk_codegen::low: deferred low-level conversion operation=3 source=Some(7) "
        "previous=None "
        "shard=WidgetId(9) error=Texted { code: 3 } tile_counts={4, 16} aligned=false kind=Gemm");
}

TEST(Log, SpansReportEntryWithFieldsAndExitInNestingOrder) {
    CaptureReceiver capture;
    const ScopedReceiver installed(capture);
    {
        // The enclosing block ends before the comparison so that both exits are recorded. `inner`
        // is declared last and therefore destroyed first, which gives the nested exit order.
        const Span outer(Level::Info, "zelk_codegen::low", "zelk_codegen.low.lower_to_tiles",
                         field("tile_count", 4), field("profiling", "Disabled"));
        event(Level::Debug, "zelk_codegen::low", "scheduled exchange phase", field("phase", 0));
        const Span inner(Level::Debug, "zelk_codegen::low", "inner");
    }
    // Entries carry the span's fields, but exits repeat only level, target and name, so their
    // field lists are empty.
    const std::vector<CapturedRecord> expected{
        {RecordKind::SpanEnter,
         Level::Info,
         "zelk_codegen::low",
         "zelk_codegen.low.lower_to_tiles",
         {{"tile_count", "4"}, {"profiling", "Disabled"}}},
        {RecordKind::Event,
         Level::Debug,
         "zelk_codegen::low",
         "scheduled exchange phase",
         {{"phase", "0"}}},
        {RecordKind::SpanEnter, Level::Debug, "zelk_codegen::low", "inner", {}},
        {RecordKind::SpanExit, Level::Debug, "zelk_codegen::low", "inner", {}},
        {RecordKind::SpanExit,
         Level::Info,
         "zelk_codegen::low",
         "zelk_codegen.low.lower_to_tiles",
         {}},
    };
    EXPECT_EQ(capture.records(), expected);
    // `events()` leaves out span records, so of the five only the one at index 1 remains.
    EXPECT_EQ(capture.events(), std::vector<CapturedRecord>{expected[1]});
}

TEST(Log, GuardsRestoreThePreviousReceiverAndSpansExitWhereTheyEntered) {
    CaptureReceiver outer;
    const ScopedReceiver outer_installed(outer);
    // Held in an optional so that the span can be ended by hand inside the inner scope. A plain
    // local would outlive the inner receiver.
    std::optional<Span> span;
    span.emplace(Level::Info, "zelk_codegen::mid", "zelk_codegen.mid.lower");
    {
        CaptureReceiver inner;
        const ScopedReceiver inner_installed(inner);
        EXPECT_TRUE(enabled(Level::Trace, "zelk_codegen::mid"));
        event(Level::Error, "zelk_codegen::exchange", "inner event");
        span.reset();  // entered with the outer receiver: the inner one never sees its exit
        // The single record is the inner event, so the exit of the span reset just before did not
        // land here.
        ASSERT_EQ(inner.records().size(), 1u);
        EXPECT_EQ(inner.records()[0].message, "inner event");
    }
    event(Level::Error, "zelk_codegen::exchange", "outer event");
    const std::vector<CapturedRecord> records = outer.records();
    // The span's entry and the outer event make up both records. The exit is therefore in neither
    // capture: it was not reported to the outer receiver while the inner one was installed.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, RecordKind::SpanEnter);
    EXPECT_EQ(records[1].message, "outer event");
}

// Entering a span does not throw, so the `Span` in the test below is fully constructed and its
// destructor does reach the throwing `on_span_exit`.
class ThrowingReceiver final : public Receiver {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void on_event(const Event&) override { throw std::runtime_error("receiver failed"); }
    void on_span_enter(const SpanRecord&) override {}
    void on_span_exit(const SpanRecord&) override { throw std::runtime_error("receiver failed"); }
};

// An exception from `on_event` passes through `event` to the caller. The span in the last block
// has no assertion: an exception leaving its destructor would call `std::terminate`, so reaching
// the end of the test is the check.
TEST(Log, ReceiverFailuresReachEmittersButNeverEndTheProcessFromASpanExit) {
    ThrowingReceiver receiver;
    const ScopedReceiver installed(receiver);
    EXPECT_THROW(event(Level::Error, "zelk_codegen::place", "tile allocation does not fit"),
                 std::runtime_error);
    { const Span span(Level::Info, "zelk_codegen::mid", "zelk_codegen.mid.lower"); }
}

// A receiver slow enough that deliveries overlap the guard's removal; ASan
// reports any delivery that touches it after its guard has gone.
class SlowReceiver final : public Receiver {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void on_event(const Event& event) override {
        // Sleeping before touching the event or the member widens the window in which a guard can
        // be removed in the middle of a delivery.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        for (const FieldRef& field : event.fields) formatted_.fetch_add(field.value().size());
    }
    void on_span_enter(const SpanRecord&) override {}
    void on_span_exit(const SpanRecord&) override {}

private:
    // Atomic because several emitter threads can be inside `on_event` at once.
    std::atomic<std::size_t> formatted_{0};
};

// Demands that once a guard's destructor returns, no delivery is still using its receiver,
// although four threads keep emitting throughout.
TEST(Log, ReceiversMayBeDestroyedRightAfterTheirGuardWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> emitted{0};
    std::vector<std::thread> emitters;
    for (int thread = 0; thread < 4; ++thread) {
        // `thread` is copied because the loop variable changes and ends before the emitters do.
        // The atomics are captured by reference and outlive the threads, which are joined below.
        emitters.emplace_back([&, thread] {
            while (!stop.load()) {
                event(Level::Trace, "zelk_codegen::mid", "costed operator plan",
                      field("thread", thread));
                emitted.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        // Allocated on the heap so that a late delivery would touch freed memory, which ASan can
        // report.
        auto receiver = std::make_unique<SlowReceiver>();
        {
            const ScopedReceiver installed(*receiver);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Frees the receiver straight after its guard has gone, leaving no grace period for
        // stragglers.
        receiver.reset();
    }
    // The emitters loop until they see this flag, so it must be set before the joins or they would
    // block forever.
    stop.store(true);
    for (std::thread& emitter : emitters) emitter.join();
    // Rules out a pass in which no thread ever logged.
    EXPECT_GT(emitted.load(), 0u);
}

// The same lower-case words open a formatted record, as in "warn zelk_codegen::low: ..." above.
TEST(Log, LevelsPrintLowerCase) {
    EXPECT_EQ(fmt::format("{} {} {} {} {}", Level::Error, Level::Warn, Level::Info, Level::Debug,
                          Level::Trace),
              "error warn info debug trace");
}

}  // namespace
}  // namespace zelk::support::log
