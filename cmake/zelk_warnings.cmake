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
if(ZELK_SANITIZE)
    target_compile_options(zelk_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(zelk_options INTERFACE -fsanitize=address,undefined)
endif()
