/*
 * Turns a kernel run into a compute step in two stages. KernelBuildPlan::call validates the run,
 * picks its device symbol and collects its scalar arguments; materialize_kernel_run then adds the
 * output and input addresses. A symbol comes straight from the run's convention or from the plan's
 * tables, so a specialised run needs a plan that holds its key. An address starts at the shard's
 * override or placement and moves by the view's byte offset. Failed lookups are returned as error
 * values, which ZELK_TRY hands up to the caller.
 */
#include "zelk/codegen/kernel/calls.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "zelk/codegen/kernel/validation.hpp"
#include "zelk/codegen/storage/view_spans.hpp"
#include "zelk/support/expected.hpp"

namespace zelk::codegen::kernel {

namespace {

// Merges several lambdas into one overload set, so that std::visit picks the body by the
// alternative held. With no catch-all lambda in the set, a new KernelSymbols alternative fails to
// compile until it gets its own case.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using AbiResult = std::expected<std::string, KernelAbiError>;

// Finds the symbol in two lookups: the configuration must list this row count, then the full key
// with mode and rows must have a symbol. Both misses report the row count, while a run of another
// kernel is a mismatch.
AbiResult gemm_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
    const auto* gemm = run.kernel().get_if<TileKernelSpec::Gemm>();
    if (gemm == nullptr) return std::unexpected(KernelAbiError::RequirementMismatch{});
    const std::uint32_t rows = ZELK_TRY(gemm_rows(run));
    // This key leaves out the mode, so row counts planned for either mode of a configuration share
    // one list. The second lookup adds the mode and the row count.
    const auto planned = plan.gemm_rows.find(
        GemmConfigurationKey{gemm->multiply, gemm->weights, gemm->inner_block, gemm->output_columns});
    if (planned == plan.gemm_rows.end() ||
        std::find(planned->second.begin(), planned->second.end(), rows) == planned->second.end())
        return std::unexpected(KernelAbiError::UnplannedGemmRows{rows});
    const auto symbol = plan.gemm_symbols.find(GemmSymbolKey{
        gemm->multiply, gemm->weights, gemm->inner_block, gemm->output_columns, gemm->mode, rows});
    if (symbol == plan.gemm_symbols.end())
        return std::unexpected(KernelAbiError::UnplannedGemmRows{rows});
    return symbol->second;
}

// A miss means that the plan holds no specialisation under the run's key, which is reported as a
// mismatch rather than as a missing build.
template <class Map, class Key>
AbiResult table_symbol(const Map& table, const Key& key) {
    const auto symbol = table.find(key);
    if (symbol == table.end()) return std::unexpected(KernelAbiError::RequirementMismatch{});
    return symbol->second;
}

// Stage symbols sit in a list, not a map, so this scans for the first entry that matches both the
// row count and the whole kernel spec. Two stages that differ in one field, such as the merge's
// initial flag, stay apart.
AbiResult stage_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
    const std::uint32_t rows = ZELK_TRY(gemm_rows(run));
    for (const AttentionStageSymbol& entry : plan.attention_stage_symbols) {
        if (entry.rows == rows && entry.kernel == run.kernel()) return entry.symbol;
    }
    return std::unexpected(KernelAbiError::RequirementMismatch{});
}

AbiResult resolve_symbol(const KernelBuildPlan& plan, const low::KernelRun& run,
                         const KernelSymbols& symbols) {
    const auto mismatch = std::unexpected(KernelAbiError::RequirementMismatch{});
    // The lambdas that return `mismatch` spell out AbiResult because std::unexpected is a
    // different type from table_symbol's result, and std::visit needs one return type from all of
    // them.
    return std::visit(
        Overloaded{
            [&](const KernelSymbols::Exact& exact) -> AbiResult { return exact.symbol; },
            [&](const KernelSymbols::RowSpecialized&) { return gemm_symbol(plan, run); },
            [&](const KernelSymbols::AttentionSpecialized&) -> AbiResult {
                // Checked before the shape is derived, so a convention paired with another kernel
                // ends as a mismatch.
                if (run.kernel().get_if<TileKernelSpec::FlashAttention>() == nullptr)
                    return mismatch;
                return table_symbol(plan.attention_symbols, ZELK_TRY(attention_shape(run)));
            },
            [&](const KernelSymbols::AttentionStageSpecialized&) {
                return stage_symbol(plan, run);
            },
            [&](const KernelSymbols::RearrangeSpecialized&) -> AbiResult {
                // Two layers are unwrapped here: ZELK_TRY passes on an error from deriving the
                // key, and an empty optional means that the run has no such key.
                const auto key = ZELK_TRY(rearrangement_key(run));
                if (!key) return mismatch;
                return table_symbol(plan.rearrange_symbols, *key);
            },
            [&](const KernelSymbols::UnpackSpecialized&) -> AbiResult {
                const auto key = ZELK_TRY(unpack_key(run));
                if (!key) return mismatch;
                return table_symbol(plan.unpack_symbols, *key);
            },
        },
        symbols.value);
}

// Resolves a view to one start address: the shard's base plus the offset of the view's single byte
// span. The span check comes before the address lookup, so a fragmented view is reported even when
// its shard has no address.
std::expected<target::TileAddress, KernelMaterializationError> view_address(
    const low::ShardView& view, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses,
    const std::map<low::LowShardId, target::TileAddress>& overrides) {
    const std::uint32_t index = view.shard.index();
    // Guards the indexing below. An index past the list gives the same error as a listed shard
    // without an address.
    if (index >= shards.size()) return std::unexpected(KernelMaterializationError::UnplacedShard{index});
    const std::vector<storage::ByteSpan> spans = ZELK_TRY(storage::view_byte_spans(shards[index], view));
    // A step carries one address per operand and no stride, so a view in several pieces can't be
    // expressed. A view with no spans fails here too, which keeps spans.front() valid.
    if (spans.size() != 1)
        return std::unexpected(KernelMaterializationError::FragmentedView{index, spans.size()});
    target::TileAddress base;
    // The override has to be tried first, since a shard may have both; it also suffices alone,
    // without a placement.
    if (const auto over = overrides.find(view.shard); over != overrides.end()) {
        base = over->second;
    } else if (const auto placed = shard_addresses.find(view.shard);
               placed != shard_addresses.end()) {
        base = target::TileAddress::Absolute{placed->second};
    } else {
        return std::unexpected(KernelMaterializationError::UnplacedShard{index});
    }
    return add_address_offset(base, spans.front().offset);
}

}  // namespace

KernelMaterializationError::KernelMaterializationError(Abi v) : value(std::move(v)) {}
KernelMaterializationError::KernelMaterializationError(Storage v) : value(v) {}
KernelMaterializationError::KernelMaterializationError(UnplacedShard v) : value(v) {}
KernelMaterializationError::KernelMaterializationError(FragmentedView v) : value(v) {}
KernelMaterializationError::KernelMaterializationError(AddressOverflow v) : value(v) {}
// Wraps the bare error in its alternative, so get_if<Abi>() finds a failure that came out of
// KernelBuildPlan::call.
KernelMaterializationError::KernelMaterializationError(KernelAbiError error)
    : value(Abi{std::move(error)}) {}
KernelMaterializationError::KernelMaterializationError(storage::StorageError error)
    : value(Storage{error}) {}

std::expected<PlannedKernelCall, KernelAbiError> KernelBuildPlan::call(
    const low::KernelRun& run) const {
    // Validation comes first because the convention it returns drives the later steps: its
    // availability, its symbol rule and its scalar list.
    const KernelAbi abi = ZELK_TRY(validate_kernel_run(run));
    // Tested before the symbol lookup, so a kernel without device code is reported as such and not
    // as missing from the plan.
    if (abi.availability != KernelAvailability::Implemented)
        return std::unexpected(KernelAbiError::Unavailable{run.kernel()});
    std::string symbol = ZELK_TRY(resolve_symbol(*this, run, abi.symbols));
    std::vector<std::uint32_t> arguments = ZELK_TRY(scalar_values(run, abi));
    return PlannedKernelCall{std::move(symbol), std::move(arguments)};
}

std::expected<target::ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, target::TileAddress>& overrides) {
    // Runs before any address is resolved, so a run that breaks its convention reports that error
    // even if its shards are unplaced.
    PlannedKernelCall call = ZELK_TRY(plan.call(run));
    target::ComputeStep step;
    step.symbol = std::move(call.symbol);
    step.output_address = ZELK_TRY(view_address(run.output, shards, shard_addresses, overrides));
    step.input_addresses.reserve(run.inputs.size());
    for (const low::KernelOperand& operand : run.inputs) {
        // The address comes from the operand's first view, so each operand must have at least one.
        // Input addresses keep the order of run.inputs.
        step.input_addresses.push_back(
            ZELK_TRY(view_address(operand.views.front(), shards, shard_addresses, overrides)));
    }
    step.arguments = std::move(call.arguments);
    return step;
}

std::expected<target::TileAddress, KernelMaterializationError> add_address_offset(
    const target::TileAddress& address, std::uint32_t offset) {
    const auto moved = address.offset_by(offset);
    if (!moved) return std::unexpected(KernelMaterializationError::AddressOverflow{});
    return *moved;
}

}  // namespace zelk::codegen::kernel

namespace kernel = zelk::codegen::kernel;

fmt::format_context::iterator fmt::formatter<kernel::PlannedKernelCall>::format(
    const kernel::PlannedKernelCall& value, fmt::format_context& ctx) const {
    // Doubled braces print as single ones, and {:?} quotes and escapes the symbol.
    return fmt::format_to(ctx.out(), "PlannedKernelCall {{ symbol: {:?}, arguments: [{}] }}",
                          value.symbol, fmt::join(value.arguments, ", "));
}

fmt::format_context::iterator fmt::formatter<kernel::KernelMaterializationError>::format(
    const kernel::KernelMaterializationError& error, fmt::format_context& ctx) const {
    using E = kernel::KernelMaterializationError;
    auto out = ctx.out();
    if (const auto* abi = error.get_if<E::Abi>())
        return debug ? fmt::format_to(out, "Abi({:?})", abi->error)
                     : fmt::format_to(out, "{}", abi->error);
    if (const auto* storage = error.get_if<E::Storage>())
        return debug ? fmt::format_to(out, "Storage({:?})", storage->error)
                     : fmt::format_to(out, "{}", storage->error);
    if (const auto* unplaced = error.get_if<E::UnplacedShard>())
        return debug ? fmt::format_to(out, "UnplacedShard({})", unplaced->shard)
                     : fmt::format_to(out, "shard {} has no assigned address", unplaced->shard);
    if (const auto* fragmented = error.get_if<E::FragmentedView>()) {
        return debug ? fmt::format_to(out, "FragmentedView {{ shard: {}, spans: {} }}",
                                      fragmented->shard, fragmented->spans)
                     : fmt::format_to(out,
                                      "kernel operand view of shard {} has {} physical byte spans",
                                      fragmented->shard, fragmented->spans);
    }
    // Reached when no branch above matched, which leaves AddressOverflow. A new alternative needs
    // its own branch above, or it would print as an overflow.
    return debug ? fmt::format_to(out, "AddressOverflow")
                 : fmt::format_to(out, "placed kernel address overflowed");
}
