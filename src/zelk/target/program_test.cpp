/*
 * Exercises tile programs as plain values: deep copying, default fields, address arithmetic and
 * the printed form. A builder supplies a program with one repeat inside another, so the copy test
 * has to reach storage several levels down. Steps are held as variants that the copy test unpacks
 * with std::get, which throws when another alternative is held. The other tests build their own
 * small values, and no state is shared.
 */
#include "zelk/target/program.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "zelk/target/instruction.hpp"

namespace zelk::target {
namespace {

// The copy test finds its steps by position: the outer repeat is step 0, and in its body the
// exchange is 0 and the inner repeat is 1. Reordering them makes its std::get calls throw.
TileProgram nested_program() {
    ExchangeStep exchange{
        .active = true,
        .incoming_base = 0x60000,
        .program = {.address = 0x1000, .words = {delay(3), RETURN_INSTRUCTION}},
        .setup_patch = ExchangeSetupPatch{{0x2000, {4}}, {0x2004, {delay(5)}}},
        .repeat_patches = {{.word_offset = 0, .values = {0x3000, {delay(1), delay(2)}}}},
    };
    ComputeStep compute{
        .symbol = "zelk_stack_gelu",
        .output_address = TileAddress::Absolute{0x60000},
        .input_addresses = {TileAddress::RepeatPointer{0, 8}},
        .arguments = {16, 32},
    };
    RepeatStep inner{.count = 2, .iterated_pointers = {{0x70000, 64}}, .body = {compute}};
    RepeatStep outer{.count = 2, .iterated_pointers = {}, .body = {exchange, inner}};
    return TileProgram{.tile = 7,
                       .steps = {outer, CheckpointStep{.operation = 3, .breakpoint = 1}}};
}

TEST(TileProgram, CopiesDeeplyThroughNestedRepeats) {
    const TileProgram original = nested_program();
    TileProgram copy = original;
    ASSERT_EQ(copy, original);

    auto& outer = std::get<RepeatStep>(copy.steps[0].value);
    auto& exchange = std::get<ExchangeStep>(outer.body[0].value);
    // Each edit hits a different piece of nested storage: a word overwritten in place, a vector
    // growing from two words to three, the setup patch, and an argument two repeats down. The
    // original is const, so it could change only through storage shared with the copy.
    exchange.program.words[0] = RETURN_INSTRUCTION;
    exchange.repeat_patches[0].values.words.push_back(delay(9));
    exchange.setup_patch->values.words[0] = 0;
    auto& inner = std::get<RepeatStep>(outer.body[1].value);
    std::get<ComputeStep>(inner.body[0].value).arguments[0] = 99;

    const auto& original_outer = std::get<RepeatStep>(original.steps[0].value);
    const auto& original_exchange = std::get<ExchangeStep>(original_outer.body[0].value);
    EXPECT_EQ(original_exchange.program.words[0], delay(3));
    EXPECT_EQ(original_exchange.repeat_patches[0].values.words.size(), 2u);
    EXPECT_EQ(original_exchange.setup_patch->values.words[0], delay(5));
    const auto& original_inner = std::get<RepeatStep>(original_outer.body[1].value);
    EXPECT_EQ(std::get<ComputeStep>(original_inner.body[0].value).arguments[0], 16u);
    EXPECT_NE(copy, original);
}

TEST(TileProgram, DefaultsAreNeutral) {
    EXPECT_EQ(StepProfile{}.before, std::nullopt);
    EXPECT_EQ(StepProfile{}.after, std::nullopt);
    const ExchangeStep idle{.program = {.address = 0x100, .words = {RETURN_INSTRUCTION}}};
    EXPECT_FALSE(idle.active);
    EXPECT_FALSE(idle.preserve_base_registers);
    EXPECT_FALSE(idle.sync_in_program);
    EXPECT_EQ(idle.incoming_format, 0);
    EXPECT_EQ(idle.incoming_mux, std::nullopt);
    EXPECT_TRUE(idle.repeat_patches.empty());
    // A default address is the absolute alternative at 0, not a repeat pointer with offset 0.
    EXPECT_EQ(TileAddress{}, TileAddress(TileAddress::Absolute{0}));
}

TEST(TileAddress, OffsetAddsToTheAddressOrThePointerOffsetWithoutWrapping) {
    EXPECT_EQ(TileAddress(TileAddress::Absolute{0x100}).offset_by(8),
              TileAddress(TileAddress::Absolute{0x108}));
    // Only the offset moves, 8 + 8 = 16, while the first field stays 2.
    EXPECT_EQ(TileAddress(TileAddress::RepeatPointer{2, 8}).offset_by(8),
              TileAddress(TileAddress::RepeatPointer{2, 16}));
    // 0xfffffff8 + 8 is exactly 2^32, the first sum that no longer fits in 32 bits, so the result
    // is empty instead of address 0.
    EXPECT_EQ(TileAddress(TileAddress::Absolute{0xfffffff8}).offset_by(8), std::nullopt);
    EXPECT_EQ(TileAddress(TileAddress::RepeatPointer{0, 0xffffffff}).offset_by(1), std::nullopt);
}

TEST(TileProgram, PrintsItsDebugForm) {
    const TileProgram program{
        .tile = 3,
        .steps = {CheckpointStep{.operation = 4, .breakpoint = 2},
                  ComputeStep{.symbol = "k",
                              .output_address = TileAddress::RepeatPointer{1, 8},
                              .input_addresses = {TileAddress::Absolute{16}}}}};
    // The whole string is compared, so field order, decimal addresses and the [] for omitted
    // arguments are all part of the expected form.
    EXPECT_EQ(fmt::format("{}", program),
              "TileProgram { tile: 3, steps: [Checkpoint(CheckpointStep { operation: 4, "
              "breakpoint: 2, profile: StepProfile { before: None, after: None } }), "
              "Compute(ComputeStep { symbol: \"k\", output_address: RepeatPointer { index: 1, "
              "offset: 8 }, input_addresses: [Absolute(16)], arguments: [], profile: StepProfile "
              "{ before: None, after: None } })] }");
    EXPECT_EQ(fmt::format("{}", StepProfile{.before = 5}),
              "StepProfile { before: Some(5), after: None }");
}

}  // namespace
}  // namespace zelk::target
