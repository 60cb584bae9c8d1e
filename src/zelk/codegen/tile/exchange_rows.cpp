/*
 * Lays out the exchange rows of one tile and derives table sizes from the same layout. A first
 * pass over the phases counts how often each normalized program recurs; a second pass places rows,
 * reusing a stored one where the counts and the patched offsets allow it. A single cursor runs
 * through the second pass: helpers write at it and move it on, so the order of the calls decides
 * the addresses. The size functions repeat the layout from address 0 and read the final cursor.
 */
#include "zelk/codegen/tile/exchange_rows.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "zelk/support/checked.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/target/exchange/address_fields.hpp"
#include "zelk/target/memory.hpp"

namespace zelk::codegen::tile {

namespace {

using E = TileLoweringError;
using exchange::PhysicalExchangePhase;
using target::PlacedExchangeRow;

// The normalized words of a program and, when the tile patches it inside a
// repeat, the phase: such a row is never shared.
using RowKey = std::pair<std::vector<std::uint32_t>, std::optional<std::uint32_t>>;

// A program as first stored on the tile, with the byte offsets that phases sharing it must patch.
// There are no offsets when the stored words already match the phase that laid them.
struct SharedRow {
    PlacedExchangeRow program;
    std::optional<PlacedExchangeRow> offsets;
};

// Lays `words` at the cursor and moves the cursor behind them.
std::expected<PlacedExchangeRow, E> lay(std::uint32_t& cursor, std::vector<std::uint32_t> words) {
    // A failed step is carried through the following ones, so one test covers a word count, a byte
    // size or an end address that leaves 32 bits. The cursor is untouched on failure.
    const auto count = support::checked_narrow<std::uint32_t>(words.size());
    const auto bytes = count ? support::checked_mul(*count, std::uint32_t{4}) : count;
    const auto end = bytes ? support::checked_add(cursor, *bytes) : bytes;
    if (!end) return std::unexpected(E::Overflow{});
    PlacedExchangeRow row{cursor, std::move(words)};
    cursor = *end;
    return row;
}

// One phase's view of the tile: missing per-tile entries are missing rows.
struct TilePhase {
    bool active = false;
    std::span<const std::uint32_t> program;
    std::span<const exchange::ExchangeRowPatch> repeat_patches;
    std::span<const exchange::ExchangeActivity> activities;
    std::uint32_t incoming_base = 0;
};

// Checks the five per-tile lists up front, so the indexing below stays in bounds. The view holds
// spans into the phase or into `inactive`, which must both outlive it.
std::expected<TilePhase, E> tile_phase(const PhysicalExchangePhase& phase, std::uint16_t tile,
                                       std::uint16_t scheduled_tile_count,
                                       std::span<const std::uint32_t> inactive) {
    // Must come before the size checks: an extra tile has no entries of its own to look up and
    // takes the inactive program.
    if (tile >= scheduled_tile_count) return TilePhase{false, inactive, {}, {}, 0};
    if (tile >= phase.active.size() || tile >= phase.programs.size() ||
        tile >= phase.repeat_patches.size() || tile >= phase.activities.size() ||
        tile >= phase.incoming_bases.size())
        return std::unexpected(E::MissingExchangeRow{tile});
    return TilePhase{static_cast<bool>(phase.active[tile]), phase.programs[tile],
                     phase.repeat_patches[tile], phase.activities[tile],
                     phase.incoming_bases[tile]};
}

// Programs that differ only in address fields get equal keys. Adding the phase id keeps a
// repeat-patched program apart both from unpatched phases and from other patched phases, whose
// rows its patches would otherwise overwrite.
RowKey key_of(std::span<const std::uint32_t> program, const PhysicalExchangePhase& phase,
              bool patched) {
    return {target::exchange::normalized_exchange_address_words(program),
            patched ? std::optional(phase.id.index()) : std::nullopt};
}

std::vector<target::MemoryElement> elements_of(std::uint32_t address, std::uint32_t words) {
    std::vector<target::MemoryElement> elements;
    target::MemoryElements range = target::memory_elements_for_words(address, words);
    while (const auto element = range.next()) elements.push_back(*element);
    return elements;
}

// The first activity of the phase whose data shares a memory element with the row.
std::expected<void, E> check_placement(const PlacedExchangeRow& row, const TilePhase& view,
                                       std::uint16_t tile, low::ExchangePhaseId phase) {
    // The test is by memory element, not by byte range. A row at 0x4d008 conflicts with 16 words
    // at 0x4c000 although the two ranges do not touch, because both lie in the element [0x4c000,
    // 0x50000).
    const auto words = support::checked_narrow<std::uint32_t>(row.words.size());
    if (!words) return std::unexpected(E::Overflow{});
    const auto row_elements = elements_of(row.address, *words);
    for (const exchange::ExchangeActivity& activity : view.activities) {
        const auto data = elements_of(activity.address, activity.words);
        const bool shared = std::any_of(data.begin(), data.end(), [&](const auto& element) {
            return std::find(row_elements.begin(), row_elements.end(), element) !=
                   row_elements.end();
        });
        if (shared)
            return std::unexpected(E::ExchangeRowDataConflict{
                tile, phase, row.address, activity.transfer, activity.kind, activity.address});
    }
    return {};
}

}  // namespace

std::expected<std::uint32_t, TileLoweringError> align_up(std::uint32_t value,
                                                         std::uint32_t alignment) {
    // Adding alignment - 1 and clearing the low bits leaves aligned values unchanged: 0x4d003 + 7
    // is 0x4d00a, which masks to 0x4d008. The mask works only for powers of two. The addition is
    // checked, so 0xfffffff9 with alignment 8 fails instead of wrapping to 0.
    const auto raised = support::checked_add(value, alignment - 1);
    if (!raised) return std::unexpected(E::Overflow{});
    return *raised & ~(alignment - 1);
}

std::expected<std::pair<PlacedExchanges, std::uint32_t>, TileLoweringError> layout_exchange_rows(
    std::span<const PhysicalExchangePhase> exchanges, std::uint16_t tile,
    std::uint16_t scheduled_tile_count, std::uint32_t base, bool validate_placement) {
    // Rounding comes before the test for no phases, so an empty layout also returns an aligned end
    // and can also overflow.
    std::uint32_t cursor = ZELK_TRY(align_up(base, 8));
    PlacedExchanges placed;
    if (exchanges.empty()) return std::pair{std::move(placed), cursor};
    // Lives for the whole function because the views of an extra tile point into it.
    const std::vector<std::uint32_t> inactive = exchange::inactive_exchange_program();

    // Keys of a scheduled tile are computed once, in the counting pass.
    std::vector<RowKey> keys;
    std::map<RowKey, std::uint32_t> uses;
    // Counting has to finish before any row is laid: the first phase of a shared program must
    // already know whether to store cleared words or its own. Extra tiles skip this and leave
    // `keys` empty, which the second pass uses to recognize them.
    if (tile < scheduled_tile_count) {
        keys.reserve(exchanges.size());
        for (const PhysicalExchangePhase& phase : exchanges) {
            if (tile >= phase.programs.size()) return std::unexpected(E::MissingExchangeRow{tile});
            // Only the program list is checked at this point, so a short patch list counts as
            // unpatched here and is reported by tile_phase in the second pass.
            const bool patched =
                tile < phase.repeat_patches.size() && !phase.repeat_patches[tile].empty();
            keys.push_back(key_of(phase.programs[tile], phase, patched));
            ++uses[keys.back()];
        }
    }

    std::map<RowKey, SharedRow> stored;
    for (std::size_t index = 0; index < exchanges.size(); ++index) {
        const PhysicalExchangePhase& phase = exchanges[index];
        const TilePhase view = ZELK_TRY(tile_phase(phase, tile, scheduled_tile_count, inactive));
        RowKey key = keys.empty() ? key_of(view.program, phase, false) : std::move(keys[index]);
        const auto counted = uses.find(key);
        // An extra tile has no counts and falls back to 1, which keeps the inactive program's
        // words as they are.
        const std::uint32_t use_count = counted == uses.end() ? 1 : counted->second;

        // The words a shared copy lacks: (byte offset, this phase's word).
        std::vector<std::uint32_t> offsets;
        std::vector<std::uint32_t> values;
        if (use_count > 1) {
            // Compares the program with its normalized words position by position. For a five-word
            // program with nonzero addresses in words 1 and 3, this gives the offsets 4 and 12 and
            // the two original words as values.
            for (std::size_t i = 0; i < view.program.size(); ++i) {
                if (view.program[i] == key.first[i]) continue;
                const auto index = support::checked_narrow<std::uint32_t>(i);
                const auto offset = index ? support::checked_mul(*index, std::uint32_t{4}) : index;
                if (!offset) return std::unexpected(E::Overflow{});
                offsets.push_back(*offset);
                values.push_back(view.program[i]);
            }
        }

        // A stored row serves a phase only when the phase patches exactly the
        // stored offsets; any other phase gets a row of its own, unshared.
        std::optional<SharedRow> row;
        if (const auto found = stored.find(key); found != stored.end()) {
            const std::vector<std::uint32_t> no_offsets;
            const auto& stored_offsets =
                found->second.offsets ? found->second.offsets->words : no_offsets;
            // Equal offsets are required because a setup patch writes just the listed words. If
            // the stored row patches words 1 and 3 but this phase differs from the cleared copy at
            // word 3 alone, word 1 could still hold another phase's address.
            if (stored_offsets == offsets) {
                // Copies the stored row, because the program is moved out of `row` further down
                // and later phases still need the stored one.
                row = found->second;
            } else {
                cursor = ZELK_TRY(align_up(cursor, 8));
                row = SharedRow{ZELK_TRY(lay(cursor, {view.program.begin(), view.program.end()})),
                                std::nullopt};
                // The row just laid holds the phase's real words, so nothing is left to patch.
                // Clearing the values also suppresses the setup patch below, which would need an
                // offsets row that this row lacks.
                offsets.clear();
                values.clear();
            }
        } else {
            cursor = ZELK_TRY(align_up(cursor, 8));
            // A recurring program is stored with its addresses cleared, even for its first user,
            // which then patches its own in like the others. A program used once keeps its real
            // words and needs no patch.
            std::vector<std::uint32_t> words =
                use_count > 1
                    ? key.first
                    : std::vector<std::uint32_t>(view.program.begin(), view.program.end());
            row = SharedRow{ZELK_TRY(lay(cursor, std::move(words))), std::nullopt};
            // The offsets follow the program directly, without rounding to 8, and are laid once
            // for all the phases that share the row.
            if (!offsets.empty()) row->offsets = ZELK_TRY(lay(cursor, offsets));
            stored.emplace(std::move(key), *row);
        }

        PlacedExchange entry;
        entry.active = view.active;
        entry.incoming_base = view.incoming_base;
        // Values are left only if offsets were found too, and then the row carries an offsets row,
        // so the dereference holds. Each sharing phase lays its own values.
        if (!values.empty())
            entry.setup_patch =
                target::ExchangeSetupPatch{*row->offsets, ZELK_TRY(lay(cursor, values))};
        for (const exchange::ExchangeRowPatch& patch : view.repeat_patches)
            entry.repeat_patches.push_back(
                {patch.word_offset, ZELK_TRY(lay(cursor, patch.values))});
        // Runs before the program is moved into the entry, since the check reads its address and
        // words.
        if (view.active && validate_placement)
            ZELK_TRY(check_placement(row->program, view, tile, phase.id));
        entry.program = std::move(row->program);
        placed.insert_or_assign(phase.id, std::move(entry));
    }
    return std::pair{std::move(placed), cursor};
}

std::expected<std::vector<std::uint32_t>, TileLoweringError> exchange_table_bytes(
    std::span<const PhysicalExchangePhase> exchanges, std::uint16_t execution_tile_count,
    std::uint16_t scheduled_tile_count) {
    std::vector<std::uint32_t> sizes;
    for (std::uint16_t tile = 0; tile < execution_tile_count; ++tile) {
        // Starting from 0 makes the end address equal to the size. Rows are rounded to 8, so the
        // size is the same from any 8-aligned base that does not overflow. Placement is not
        // validated because these are not the final addresses.
        const auto layout =
            ZELK_TRY(layout_exchange_rows(exchanges, tile, scheduled_tile_count, 0, false));
        sizes.push_back(layout.second);
        // Every extra tile lays the same rows as the first one.
        if (tile >= scheduled_tile_count) break;
    }
    return sizes;
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const PhysicalExchangePhase> exchanges, std::uint16_t execution_tile_count,
    std::uint16_t scheduled_tile_count) {
    const auto sizes =
        ZELK_TRY(exchange_table_bytes(exchanges, execution_tile_count, scheduled_tile_count));
    // With no execution tiles the list is empty and max_element returns the end iterator, which
    // must not be dereferenced.
    return sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
}

}  // namespace zelk::codegen::tile

fmt::format_context::iterator fmt::formatter<zelk::codegen::tile::PlacedExchange>::format(
    const zelk::codegen::tile::PlacedExchange& value, fmt::format_context& ctx) const {
    // Passes the output iterator from one call to the next so the pieces join in order; an absent
    // setup patch prints as "None".
    auto out = fmt::format_to(
        ctx.out(), "PlacedExchange {{ active: {}, incoming_base: {:#x}, program: {}, setup_patch: ",
        value.active, value.incoming_base, value.program);
    out = value.setup_patch ? fmt::format_to(out, "Some({})", *value.setup_patch)
                            : fmt::format_to(out, "None");
    return fmt::format_to(out, ", repeat_patches: [{}] }}", fmt::join(value.repeat_patches, ", "));
}
