#pragma once

// One kernel run resolved into what a tile program executes: the device
// symbol (from the run's convention or the build plan's specialisation
// tables), the scalar arguments and, once shards have addresses, the operand
// addresses of a compute step.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zelk/codegen/kernel/abi.hpp"
#include "zelk/codegen/kernel/build_plan.hpp"
#include "zelk/codegen/low/program.hpp"
#include "zelk/codegen/storage/error.hpp"
#include "zelk/target/program.hpp"

namespace zelk::codegen::kernel {

struct PlannedKernelCall {
    std::string symbol{};
    // One per scalar argument of the convention, in its order.
    std::vector<std::uint32_t> arguments{};

    friend bool operator==(const PlannedKernelCall&, const PlannedKernelCall&) = default;
};

struct KernelMaterializationError {
    struct Abi {
        KernelAbiError error;
        friend bool operator==(const Abi&, const Abi&) = default;
    };
    struct Storage {
        storage::StorageError error;
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    struct UnplacedShard {
        std::uint32_t shard = 0;
        friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
    };
    struct FragmentedView {
        std::uint32_t shard = 0;
        std::uint64_t spans = 0;
        friend bool operator==(const FragmentedView&, const FragmentedView&) = default;
    };
    struct AddressOverflow {
        friend bool operator==(const AddressOverflow&, const AddressOverflow&) = default;
    };

    using Variant = std::variant<Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow>;
    Variant value;

    // Implicit from each variant and from the wrapped errors, so ZELK_TRY converts.
    KernelMaterializationError(Abi v);             // NOLINT: implicit by design
    KernelMaterializationError(Storage v);         // NOLINT: implicit by design
    KernelMaterializationError(UnplacedShard v);   // NOLINT: implicit by design
    KernelMaterializationError(FragmentedView v);  // NOLINT: implicit by design
    KernelMaterializationError(AddressOverflow v);  // NOLINT: implicit by design
    KernelMaterializationError(KernelAbiError error);         // NOLINT: implicit by design
    KernelMaterializationError(storage::StorageError error);  // NOLINT: implicit by design

    template <class Alternative>
    [[nodiscard]] const Alternative* get_if() const {
        return std::get_if<Alternative>(&value);
    }

    friend bool operator==(const KernelMaterializationError&,
                           const KernelMaterializationError&) = default;
};

// The compute step of a run. Each operand's base is its override when the
// shard has one (a repeat pointer inside a repeat), else the shard's placed
// address; the view must be one contiguous byte span of its shard.
[[nodiscard]] std::expected<target::ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards,
    const std::map<low::LowShardId, std::uint32_t>& shard_addresses, const KernelBuildPlan& plan,
    const std::map<low::LowShardId, target::TileAddress>& overrides);

// The address `offset` bytes further on, of the same kind.
[[nodiscard]] std::expected<target::TileAddress, KernelMaterializationError> add_address_offset(
    const target::TileAddress& address, std::uint32_t offset);

}  // namespace zelk::codegen::kernel

template <>
struct fmt::formatter<zelk::codegen::kernel::PlannedKernelCall> : zelk::support::PlainFormatter {
    fmt::format_context::iterator format(const zelk::codegen::kernel::PlannedKernelCall& value,
                                         fmt::format_context& ctx) const;
};

// "{}" is the message, "{:?}" the debug form.
template <>
struct fmt::formatter<zelk::codegen::kernel::KernelMaterializationError>
    : zelk::support::DebugAwareFormatter {
    fmt::format_context::iterator format(
        const zelk::codegen::kernel::KernelMaterializationError& error,
        fmt::format_context& ctx) const;
};
