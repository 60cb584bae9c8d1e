# Compile options every target of ours shares. Fast-math stays off: the checks'
# float draws and estimates depend on exact IEEE rounding.
add_library(zelk_options INTERFACE)
target_compile_options(zelk_options INTERFACE
    -Wall -Wextra -Wpedantic
    # g++ 12 reports moves of std::variant and std::expected holding non-trivial
    # alternatives as maybe-uninitialized reads (false positives that depend on
    # inlining); every record of ours value-initializes its fields instead.
    -Wno-maybe-uninitialized
    $<$<BOOL:${ZELK_WERROR}>:-Werror>)
# g++ collects its garbage from a heap of at most 128 MB onwards, and our
# translation units allocate 300 to 700 MB: collection took a tenth of each
# compile. Collecting only past 1 GB costs that much more memory per job at
# most and changes no output.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(zelk_options INTERFACE
        --param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()
if(ZELK_SANITIZE)
    target_compile_options(zelk_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(zelk_options INTERFACE -fsanitize=address,undefined)
endif()
# Executables link at a fixed address. ctest runs every test in its own process, and a
# position-independent test executable spent 0.4 of its 0.6 seconds of start-up applying 3.7
# million load-time relocations before main.
target_link_options(zelk_options INTERFACE -no-pie)
