#pragma once

// The list of checks the executable hands to the runner, in ascending order of
// their full names. A check `module::tests::name` runs as GoogleTest test
// `module.name` (':' separates GoogleTest filter patterns).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "checks/definition_sites.hpp"

namespace zelk::checks {

// Where a check's name stands at its definition; columns count characters from 1.
struct SourcePosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

struct CheckEntry {
    const char* module = nullptr;
    const char* name = nullptr;
    const char* source_file = nullptr;  // relative to the repository root
    void (*run)() = nullptr;
    SourcePosition position;
};

// The position of `name` at its definition (`void name() {`) in `source_file`,
// from the build's scan of the check sources (checks/CMakeLists.txt). A check
// that is not defined there does not compile.
consteval SourcePosition definition_of(std::string_view source_file, std::string_view name) {
    for (const generated::DefinitionSite& site : generated::definition_sites)
        if (site.file == source_file && site.name == name) return {site.line, site.column};
    throw "no definition of this check in its source file";
}

// `{"module", "name", "file", &module::name, position}`, the position found at compile time.
// clang-format off
#define ZELK_CHECK_ENTRY(module, name, file)                                              \
    ::zelk::checks::CheckEntry{                                                           \
        #module, #name, file, &module::name, ::zelk::checks::definition_of(file, #name)}
// clang-format on

// `module::tests::name`.
[[nodiscard]] std::string full_name(const CheckEntry& entry);

[[nodiscard]] std::span<const CheckEntry> check_table();

}  // namespace zelk::checks
