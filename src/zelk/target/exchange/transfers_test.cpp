/*
 * Tests transfer resolution from the outside in: item counts, the order of checks in resolve, the
 * choice of row builder, and then the patch functions on hand-built words and rows. Expected rows
 * are spelled out with the instruction encoders, so a changed encoding or timing shows up as a row
 * mismatch. The resolve tests share one constant topology and a helper that sends from tile 0.
 * Failure cases compare the exact error, including the byte address it carries.
 */
#include "zelk/target/exchange/transfers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelk/target/exchange/paired_rows.hpp"
#include "zelk/target/exchange/test_errors.hpp"
#include "zelk/target/exchange/test_printing.hpp"
#include "zelk/target/instruction.hpp"

namespace zelk::target::exchange {
namespace {

constexpr std::uint32_t SYNC = SYNC_SUPERVISOR_INSTRUCTION;
constexpr std::uint32_t RETURN = RETURN_INSTRUCTION;

// Wraps the address as an ExchangeError so it can be compared directly with a result's error().
ExchangeError address(std::uint32_t byte_address) {
    return ExchangeError::Address{byte_address};
}

const Topology kesh = Topology::kesh();

// Supplies two source addresses so that the tests notice if anything but the first is used:
// 0x60000 must appear in the sender, not 0x70000.
PhysicalTransfer transfer(std::vector<TransferEndpoint> destinations, std::uint32_t words,
                          TransferWidth width = TransferWidth::Word32) {
    return {.source = 0,
            .source_addresses = {0x60000, 0x70000},
            .destinations = std::move(destinations),
            .words = words,
            .width = width};
}

TEST(Transfers, ItemCountAndDestinations) {
    // Covers zero for both widths, an odd count that is valid only as 32-bit words, and 256 words
    // halved to 128 pairs.
    const struct {
        TransferWidth width;
        std::uint32_t words;
        std::optional<std::uint32_t> items;
    } cases[] = {
        {TransferWidth::Word32, 0, std::nullopt},   {TransferWidth::Word32, 7, 7},
        {TransferWidth::Paired64, 0, std::nullopt}, {TransferWidth::Paired64, 7, std::nullopt},
        {TransferWidth::Paired64, 256, 128},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transfer({}, c.words, c.width).item_count(), c.items) << c.words;

    const PhysicalTransfer t = transfer({{4, 0x60000}, {9, 0x60100}}, 3);
    EXPECT_EQ(t.source_address(), 0x60000u);
    EXPECT_EQ(
        std::vector<std::uint16_t>(t.destination_tiles().begin(), t.destination_tiles().end()),
        (std::vector<std::uint16_t>{4, 9}));
}

// The last case sends tile 0 to itself with a matching incoming base, so the DuplicateTile error
// comes out of the point-to-point path.
TEST(Transfers, ResolveChecksSourceAndPayloadFirst) {
    PhysicalTransfer t = transfer({{1, 0x60000}}, 0);
    EXPECT_EQ(t.resolve(kesh, std::nullopt).error(), schedule("unaligned transfer payload"));
    // The payload is still 0 words here, so getting the source error shows that the source list is
    // checked first.
    t.source_addresses.clear();
    EXPECT_EQ(t.resolve(kesh, std::nullopt).error(), schedule("missing transfer source address"));
    // 129 words cannot be split into 64-bit pairs.
    const PhysicalTransfer odd =
        transfer({{90, 0x60000}, {91, 0x60000}}, 129, TransferWidth::Paired64);
    EXPECT_EQ(odd.resolve(kesh, std::nullopt).error(), schedule("unaligned transfer payload"));
    // Builder errors pass through.
    EXPECT_EQ(transfer({{0, 0x60000}}, 4).resolve(kesh, 0x60000).error(),
              ExchangeError(ExchangeError::DuplicateTile{}));
}

TEST(Transfers, DataLandingAtTheIncomingBaseGoesPointToPoint) {
    const PhysicalTransfer t = transfer({{1, 0x60000}}, 100);
    const auto resolved = t.resolve(kesh, 0x60000);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->source, 0);
    EXPECT_EQ(resolved->reserved_source, std::nullopt);
    EXPECT_EQ(resolved->receivers, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(resolved->words, 100u);
    // Source word address 0x60000 / 4 in the SEND; pointer 0 stays in the receiver.
    EXPECT_EQ(resolved->plan.sender,
              (ExchangeRow{SYNC, delay(139), 0x7fec0001, send_off(35, 1, 0), RETURN}));
    // The delay_pic keeps pointer 0 although the destination is 0x60000, because the
    // point-to-point path skips receiver patching.
    EXPECT_EQ(resolved->plan.receivers,
              (std::vector<ExchangeRow>{{SYNC, delay_xpic(112, 0, 0), delay_pic(51, 0, 0),
                                         delay_xpic(47, 0, 0x640), delay(0x38), RETURN}}));

    // Without the incoming base, or elsewhere, it is a multicast to one receiver.
    for (const std::optional<std::uint32_t> base :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0x60004}}) {
        // Neither an absent base nor 0x60004 matches 0x60000, so the pointer is patched to 0x60000
        // / 4 = 0x18000. The delay_xpic ahead of it is left alone.
        const auto multicast = t.resolve(kesh, base);
        ASSERT_TRUE(multicast.has_value());
        EXPECT_EQ(multicast->plan.receivers,
                  (std::vector<ExchangeRow>{{SYNC, delay_xpic(0, 0, 0), delay_pic(51, 0, 0x18000),
                                             delay_xpic(47, 0, 0x640), delay(0x38), RETURN}}));
    }
}

TEST(Transfers, EveryReceiverRowGetsItsDestination) {
    // The incoming base passed below matches the first destination, but three destinations rule
    // out point-to-point, so the first row is patched as well. The addresses include 0 and
    // 0x7fffc, which becomes word 0x1ffff.
    const PhysicalTransfer t = transfer({{1, 0x60000}, {92, 0x7fffc}, {3, 0}}, 5);
    const auto resolved = t.resolve(kesh, 0x60000);
    ASSERT_TRUE(resolved.has_value());
    ASSERT_EQ(resolved->plan.receivers.size(), 3u);
    EXPECT_EQ(resolved->plan.receivers[0][3] & 0x3ffff, 0x18000u);
    EXPECT_EQ(resolved->plan.receivers[1][3] & 0x3ffff, 0x1ffffu);
    EXPECT_EQ(resolved->plan.receivers[2][3] & 0x3ffff, 0u);

    // The first destination is fine and the second is not a multiple of 4, so the error must name
    // 0x60002.
    const PhysicalTransfer unaligned = transfer({{1, 0x60000}, {92, 0x60002}}, 5);
    EXPECT_EQ(unaligned.resolve(kesh, std::nullopt).error(), address(0x60002));
}

TEST(Transfers, PairedTransfersReserveThePartnerAndSendIn64BitUnits) {
    PhysicalTransfer t = transfer({{90, 0x60000}, {91, 0x60008}}, 128, TransferWidth::Paired64);
    t.source_addresses = {0x1008};
    // The base equals the first destination, yet the paired width still selects the paired
    // builder.
    const auto resolved = t.resolve(kesh, 0x60000);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->reserved_source, 1);
    EXPECT_EQ(resolved->words, 64u);
    // 0x1008 / 8 is 0x201, and the control value 5 checked next has bit 2 set, which selects those
    // 64-bit units.
    EXPECT_EQ((resolved->plan.sender[2] >> 3) & 0x3ffff, 0x201u);
    EXPECT_EQ(resolved->plan.sender[2] & 7, 5u);
    // Each pair member's pointer write (format bit clear) carries its destination.
    const std::vector<std::uint16_t> pair{90, 91};
    // Builds the same plan without resolve, using 64 items for the 128 words, and patches it by
    // hand for comparison.
    auto expected = *paired_multicast(kesh, 0, pair, 64);
    ASSERT_TRUE(patch_receiver_address(expected.receivers[0], 0x60000).has_value());
    ASSERT_TRUE(patch_receiver_address(expected.receivers[1], 0x60008).has_value());
    EXPECT_EQ(resolved->plan.receivers, expected.receivers);

    // A multiple of 4 but not of 8, so a 64-bit send cannot express it.
    t.source_addresses = {0x1004};
    EXPECT_EQ(t.resolve(kesh, std::nullopt).error(), address(0x1004));
}

TEST(Transfers, PatchSenderInstruction) {
    // An empty patched value means the call must fail. The rows probe the largest address and the
    // first one past it for both unit sizes, misaligned addresses, and words that carry no
    // address. 0x7fffffff starts with its address field full of ones, showing that old bits are
    // cleared rather than merged.
    const struct {
        std::uint32_t word;
        std::uint32_t byte_address;
        std::optional<std::uint32_t> patched;
    } cases[] = {
        {0x7fe00003, 0xffffc, 0x7fe00003 | (0x3ffffu << 3)},
        {0x7fe00003, 0x100000, std::nullopt},
        {0x7fe00003, 0x50002, std::nullopt},
        {0x7fffffff, 0x50000, 0x7fe00007 | (0xa000u << 3)},
        {0x7fe00005, 0x1ffff8, 0x7fe00005 | (0x3ffffu << 3)},
        {0x7fe00005, 0x200000, std::nullopt},
        {0x7fe00005, 0x1004, std::nullopt},
        {0xf0000003, 0x40, 0xf0000003 | (0x10u << 3)},
        {0xf0000000, 0x40, std::nullopt},
        {delay(3), 0x40, std::nullopt},
        {send_off(35, 3, 0), 0x40, std::nullopt},
    };
    for (const auto& c : cases) {
        std::uint32_t word = c.word;
        const auto result = patch_sender_instruction(word, c.byte_address);
        if (c.patched) {
            ASSERT_TRUE(result.has_value()) << c.word << " " << c.byte_address;
            EXPECT_EQ(word, *c.patched);
        } else {
            EXPECT_EQ(result.error(), address(c.byte_address)) << c.word << " " << c.byte_address;
            // A rejected address must leave the instruction exactly as it was.
            EXPECT_EQ(word, c.word);
        }
    }

    // The first SEND of a row; a SENDPICP's second word is not one.
    ExchangeRow row{SYNC, 0xf0000000, 0x7fe00000, 0x7fe00003, RETURN};
    // 0x40 is word 0x10, which shifted left by 3 is 0x80, so 0x7fe00003 becomes 0x7fe00083. The
    // word before it belongs to the SENDPICP and stays unchanged.
    ASSERT_TRUE(patch_sender_address(row, 0x40).has_value());
    EXPECT_EQ(row, (ExchangeRow{SYNC, 0xf0000000, 0x7fe00000, 0x7fe00083, RETURN}));
    // With no SEND in the row, even a well-formed address is returned as an Address error.
    ExchangeRow idle{SYNC, delay(3), RETURN};
    EXPECT_EQ(patch_sender_address(idle, 0x40).error(), address(0x40));
}

TEST(Transfers, PatchReceiverAddressWritesTheFirstPointerWrite) {
    // Starts with a nonzero pointer, 0x14000, so the cases show it being replaced by 0x18000
    // rather than combined with it.
    const std::uint32_t pointer = delay_pic(55, 0, 0x14000);
    const std::uint32_t format = delay_pic(3, 1, 2);
    const struct {
        ExchangeRow row;
        ExchangeRow patched;
    } cases[] = {
        {{SYNC, format, pointer, delay_pic(1, 0, 7)},
         {SYNC, format, delay_pic(55, 0, 0x18000), delay_pic(1, 0, 7)}},
        // A pointer-writing SENDPICP (format bit clear) takes it in its second word.
        {{SYNC, 0xf0000000, (0x85u << 18) | 7, pointer},
         {SYNC, 0xf0000000, (0x85u << 18) | 0x18000, pointer}},
        // A format-writing SENDPICP is skipped whole, even if its second word
        // looks like a pointer write.
        {{SYNC, 0xf8000000, pointer, pointer},
         {SYNC, 0xf8000000, pointer, delay_pic(55, 0, 0x18000)}},
    };
    for (const auto& c : cases) {
        ExchangeRow row = c.row;
        ASSERT_TRUE(patch_receiver_address(row, 0x60000).has_value());
        EXPECT_EQ(row, c.patched);
    }

    // Address 2 is misaligned and 0x100000 is word 0x40000, one past the 18-bit limit. 0xffffc is
    // the last address that fits, as word 0x3ffff.
    ExchangeRow row{SYNC, pointer, RETURN};
    EXPECT_EQ(patch_receiver_address(row, 2).error(), address(2));
    EXPECT_EQ(patch_receiver_address(row, 0x100000).error(), address(0x100000));
    ASSERT_TRUE(patch_receiver_address(row, 0xffffc).has_value());
    EXPECT_EQ(row[1], delay_pic(55, 0, 0x3ffff));

    // The only timed PIC here writes the format, so the scan reaches the end without a place for
    // the address.
    ExchangeRow no_pointer{SYNC, format, RETURN};
    EXPECT_EQ(patch_receiver_address(no_pointer, 0x40).error(), address(0x40));
    // The SENDPICP is the last word, so its payload would lie beyond the row; that is a Schedule
    // error, not an Address error.
    ExchangeRow truncated{SYNC, delay(1), 0, 0, 0, 0, 0, 0, 0xf0000000};
    EXPECT_EQ(patch_receiver_address(truncated, 0x40).error(),
              schedule("truncated SENDPICP payload"));
}

}  // namespace
}  // namespace zelk::target::exchange
