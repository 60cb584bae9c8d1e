#pragma once

// The list of checks the executable hands to the runner, in ascending order of
// their full names. A check `module::tests::name` runs as GoogleTest test
// `module.name` (':' separates GoogleTest filter patterns).

#include <span>
#include <string>

namespace zelk::checks {

struct CheckEntry {
    const char* module;
    const char* name;
    const char* source_file;
    void (*run)();
};

// `module::tests::name`.
[[nodiscard]] std::string full_name(const CheckEntry& entry);

[[nodiscard]] std::span<const CheckEntry> check_table();

// Registers every entry with GoogleTest, in table order; call after InitGoogleTest.
void register_checks(std::span<const CheckEntry> entries);

}  // namespace zelk::checks
