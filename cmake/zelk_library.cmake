# Headers nearly every source includes, compiled once per target: they
# dominate the build time of small translation units. The last one also keeps
# {fmt}'s formatting engine out of every object (see the file).
set(ZELK_PRECOMPILED_HEADERS
    <algorithm> <cstdint> <expected> <map> <memory> <optional> <set> <span> <string>
    <string_view> <variant> <vector> <fmt/format.h>
    "${PROJECT_SOURCE_DIR}/cmake/fmt_instantiations.hpp")
set(ZELK_TEST_PRECOMPILED_HEADERS ${ZELK_PRECOMPILED_HEADERS} <gtest/gtest.h>)

# zelk_precompile(<target> <group> <headers>...)
#
# Targets of one group compile with the same flags and precompile the same
# headers, so the first target of the group builds the header and the others
# reuse it: one compilation of it per group instead of one per target.
function(zelk_precompile target group)
    get_property(owner GLOBAL PROPERTY ZELK_PCH_OWNER_${group})
    if(owner)
        target_precompile_headers(${target} REUSE_FROM ${owner})
    else()
        target_precompile_headers(${target} PRIVATE ${ARGN})
        set_property(GLOBAL PROPERTY ZELK_PCH_OWNER_${group} ${target})
    endif()
endfunction()

# A unit test runs its bodies once, straight through: optimising them costs far
# more build time than it saves test time. The code under test keeps the
# preset's level, and the warnings and sanitizers stay on. Release uses -Og, not
# -O0: without the sanitizers, -O0 emits every inline function a test uses and
# compiles slower than -O1; -Og still inlines them and compiles faster than -O1.
set(ZELK_TEST_OPTIMIZATION $<$<CONFIG:Debug>:-O0> $<$<CONFIG:Release>:-Og>)

# zelk_library(<name> [DEPS <targets>...])
#
# Builds the library <name> from every *.cpp below the calling directory except
# *_test.cpp, and, when there are *_test.cpp files, a GoogleTest executable
# <name>_tests from them. A new source file joins on the next configure, which
# CONFIGURE_DEPENDS triggers from a plain build.
function(zelk_library name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    set(sources ${all_sources})
    list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
    set(tests ${all_sources})
    list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

    if(sources)
        add_library(${name} STATIC ${sources})
        target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zelk_options)
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    endif()

    if(sources)
        zelk_precompile(${name} library ${ZELK_PRECOMPILED_HEADERS})
        if(ZELK_UNITY_LIBRARIES)
            zelk_unity(${name})
        endif()
    endif()

    if(tests)
        add_executable(${name}_tests ${tests})
        zelk_precompile(${name}_tests unit_tests ${ZELK_TEST_PRECOMPILED_HEADERS})
        target_compile_options(${name}_tests PRIVATE ${ZELK_TEST_OPTIMIZATION})
        zelk_unity(${name}_tests)
        target_link_libraries(${name}_tests PRIVATE ${name} zelk_options GTest::gtest GTest::gmock
                              GTest::gtest_main)
        gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
    endif()
endfunction()
