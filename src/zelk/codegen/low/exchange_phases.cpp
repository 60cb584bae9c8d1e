// Exchange phases: transfers become a new global phase, or join the last one
// when nothing they touch has been used since it, so one operation's data
// movement costs as few phases as possible.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelk/codegen/low/lowering_state.hpp"
#include "zelk/support/expected.hpp"
#include "zelk/support/invariant.hpp"
#include "zelk/support/log.hpp"

namespace zelk::codegen::low {

namespace {

namespace log = support::log;

constexpr std::string_view log_target = "zelk_codegen::low";

// Gives both map types one way to reach the source view: the key itself in a `TransferMap`, the
// first half of the key in a planned map.
template <class Key>
ShardView& source_view(Key& key) {
    if constexpr (std::is_same_v<Key, ShardView>) {
        return key;
    } else {
        return key.first;
    }
}

// One transfer per entry in key order, destinations sorted and unique. The
// entries are taken out of `transfers`, so their source views move rather
// than copy.
template <class Map, class OrderOf>
void append_transfers(Map& transfers, OrderOf order_of, std::vector<LogicalExchange>& out) {
    while (!transfers.empty()) {
        // Keys inside a map are const. Taking the node out makes the key mutable, which is what
        // allows the view to be moved out below.
        auto entry = transfers.extract(transfers.begin());
        std::vector<ShardView>& destinations = entry.mapped();
        // `std::unique` drops only neighbouring duplicates, so the sort has to come first:
        // destinations B, A, B become A, B, and B is not sent the same data twice.
        std::sort(destinations.begin(), destinations.end());
        destinations.erase(std::unique(destinations.begin(), destinations.end()),
                           destinations.end());
        // Worked out before the key's view is moved away, as `order_of` is handed the whole key.
        ExchangeOrder order = order_of(entry.key());
        out.push_back({std::move(source_view(entry.key())), std::move(destinations),
                       std::move(order)});
    }
}

// Empties the caller's map while giving each of its transfers the same order. The size is read
// before the entries are taken out.
std::vector<LogicalExchange> transfers_in_order(TransferMap& transfers, const ExchangeOrder& order) {
    std::vector<LogicalExchange> result;
    result.reserve(transfers.size());
    append_transfers(transfers, [&](const ShardView&) { return order; }, result);
    return result;
}

// Reduces the optional operation to its index for the log fields; work without an operation logs
// an empty value.
std::optional<std::uint32_t> operation_index(const WorkProvenance& provenance) {
    if (!provenance.operation) return std::nullopt;
    return provenance.operation->index();
}

std::optional<std::uint32_t> value_index(const WorkProvenance& provenance) {
    if (!provenance.value) return std::nullopt;
    return provenance.value->index();
}

// Binary search, so the list has to be sorted; `merges_into_last_phase` sorts its roots before the
// first call.
bool contains(const std::vector<LowShardId>& sorted, LowShardId id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

}  // namespace

std::expected<void, LowLoweringError> LoweringState::append_phase(TransferMap transfers,
                                                                  WorkProvenance provenance,
                                                                  std::span<TileWorkList> tiles) {
    return append_exchange_phase(transfers_in_order(transfers, ExchangeOrder::Semantic{}),
                                 std::move(provenance), tiles);
}

std::expected<void, LowLoweringError> LoweringState::append_physical_phase(
    TransferMap transfers, WorkProvenance provenance, std::span<TileWorkList> tiles) {
    return append_exchange_phase(transfers_in_order(transfers, ExchangeOrder::Physical{}),
                                 std::move(provenance), tiles);
}

std::expected<void, LowLoweringError> LoweringState::append_ordered_phase(
    TransferMap transfers, WorkProvenance provenance, ExchangeOrder order,
    std::span<TileWorkList> tiles) {
    return append_exchange_phase(transfers_in_order(transfers, order), std::move(provenance),
                                 tiles);
}

// Here the order belongs to each entry: the geometry in the key becomes that transfer's `Planned`
// order. One source view sent with two geometries has two keys and so stays two transfers.
std::expected<void, LowLoweringError> LoweringState::append_planned_phase(
    PlannedTransferMap transfers, WorkProvenance provenance, std::span<TileWorkList> tiles) {
    std::vector<LogicalExchange> result;
    result.reserve(transfers.size());
    append_transfers(
        transfers,
        [](const std::pair<ShardView, CopyGeometry>& key) {
            return ExchangeOrder(ExchangeOrder::Planned{key.second});
        },
        result);
    return append_exchange_phase(std::move(result), std::move(provenance), tiles);
}

// Puts both kinds into one phase, semantic transfers first. The maps are converted separately, so
// a source view found in both gives two transfers, each with its own order.
std::expected<void, LowLoweringError> LoweringState::append_mixed_phase(
    TransferMap semantic, TransferMap physical, WorkProvenance provenance,
    std::span<TileWorkList> tiles) {
    std::vector<LogicalExchange> result = transfers_in_order(semantic, ExchangeOrder::Semantic{});
    auto physical_transfers = transfers_in_order(physical, ExchangeOrder::Physical{});
    std::move(physical_transfers.begin(), physical_transfers.end(), std::back_inserter(result));
    return append_exchange_phase(std::move(result), std::move(provenance), tiles);
}

// The common end of all the append methods. It joins the transfers to the last phase where that is
// allowed and otherwise opens a new one.
std::expected<void, LowLoweringError> LoweringState::append_exchange_phase(
    std::vector<LogicalExchange> transfers, WorkProvenance provenance,
    std::span<TileWorkList> tiles) {
    // Nothing to move means no phase, so the tiles get no empty exchange in their work lists.
    if (transfers.empty()) return {};

    // Joining adds no work item, because the check has already found the phase in each of the
    // given lists.
    if (merges_into_last_phase(transfers, provenance, tiles)) {
        ExchangePhase& last = phases.back();
        std::move(transfers.begin(), transfers.end(), std::back_inserter(last.transfers));
        // With differing provenance no single value or reason describes the phase any more. The
        // operation can stay, as merging requires it to be the same on both sides.
        if (last.provenance != provenance)
            last.provenance = {last.provenance.operation, std::nullopt, WorkReason::OperatorInputs{}};
        log::event(log::Level::Debug, log_target, "consolidated independent exchange transfers",
                   log::field("phase", last.id.index()),
                   log::field("operation", operation_index(last.provenance)));
        return {};
    }

    // The id is the phase's index in `phases`. It is obtained before anything is changed, so an
    // overflow leaves the phases and work lists as they were.
    const auto id = ZELK_TRY(id_at<ExchangePhaseId>(phases.size()));
    log::event(log::Level::Debug, log_target, "scheduled exchange phase",
               log::field("phase", id.index()), log::field("operation", operation_index(provenance)),
               log::field("value", value_index(provenance)), log::field("reason", provenance.reason));
    phases.push_back({id, std::move(provenance), std::move(transfers)});
    // Every given tile gets the item, even one that no transfer touches. The merge check relies on
    // this, as it refuses when a list lacks the phase.
    for (TileWorkList& list : tiles) list.work.push_back(TileWork::exchange(id));
    return {};
}

// Collects sources and destinations alike, as storage roots instead of shard ids, so that
// different shards with the same root count as one in the overlap checks. The list may hold
// duplicates and is unsorted.
void LoweringState::add_storage_roots(const std::vector<LogicalExchange>& transfers,
                                      std::vector<LowShardId>& roots) const {
    for (const LogicalExchange& transfer : transfers) {
        roots.push_back(storage_root(transfer.source.shard));
        for (const ShardView& destination : transfer.destinations)
            roots.push_back(storage_root(destination.shard));
    }
}

// Decides whether the transfers could have run as part of the last phase without changing a
// result. It needs the same operation, no storage shared with that phase, and on each tile nothing
// after the phase except local copies of unrelated storage.
bool LoweringState::merges_into_last_phase(const std::vector<LogicalExchange>& transfers,
                                           const WorkProvenance& provenance,
                                           std::span<const TileWorkList> tiles) const {
    if (phases.empty()) return false;
    const ExchangePhase& last = phases.back();
    // The first test matters because two absent operations compare equal, which would otherwise
    // let unrelated work join.
    if (!last.provenance.operation || last.provenance.operation != provenance.operation)
        return false;

    std::vector<LowShardId> roots;
    add_storage_roots(transfers, roots);
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    std::vector<LowShardId> last_roots;
    add_storage_roots(last.transfers, last_roots);
    // If the last phase sends A to B and a new transfer sends B to C, both have root B: the second
    // needs the result of the first and cannot run alongside it. Sharing just a source is refused
    // as well.
    if (std::any_of(last_roots.begin(), last_roots.end(),
                    [&](LowShardId root) { return contains(roots, root); }))
        return false;

    const TileWork phase_item = TileWork::exchange(last.id);
    for (const TileWorkList& list : tiles) {
        // Searches from the end, so the loop below visits exactly the items scheduled after the
        // phase, newest first.
        const auto after = std::find(list.work.rbegin(), list.work.rend(), phase_item);
        if (after == list.work.rend()) return false;
        for (auto item = list.work.rbegin(); item != after; ++item) {
            // Only copies are looked into; other work, such as a kernel, ends the attempt without
            // asking what it touches.
            if (item->kind() != TileWork::Kind::LocalCopy) return false;
            const std::size_t index = item->local_copy_id().index();
            if (index >= local_copies.size())
                support::fail_invariant(
                    fmt::format("{} names no local copy of the tile lowering", item->local_copy_id()));
            const LocalCopy& copy = local_copies[index];
            // Merging moves the transfers ahead of this copy. After a copy from X to Y, sending Y
            // to Z has to wait for it, so Y blocks the merge, while sending V to W may still join.
            // The copy's source counts too, since a transfer into X would change what is copied.
            if (contains(roots, storage_root(copy.source)) ||
                contains(roots, storage_root(copy.destination)))
                return false;
        }
    }
    return true;
}

}  // namespace zelk::codegen::low
