# The allocator of our executables. Plan search makes and frees millions of
# small records on every worker; the system allocator trims and regrows its
# per-thread heaps under that load, and its page faults and consolidations
# took a tenth to a fifth of a board-scale plan search on two workers.
# jemalloc keeps freed pages per thread. Only executables link it: a program
# that embeds the library keeps its own allocator. Sanitizers bring their own.
option(ZELK_JEMALLOC "Link the executables with jemalloc (off under sanitizers)" ON)
add_library(zelk_allocator INTERFACE)
if(ZELK_JEMALLOC AND NOT ZELK_SANITIZE)
    find_library(ZELK_JEMALLOC_LIBRARY NAMES jemalloc REQUIRED)
    target_link_libraries(zelk_allocator INTERFACE "${ZELK_JEMALLOC_LIBRARY}")
    target_sources(zelk_allocator INTERFACE "${CMAKE_CURRENT_LIST_DIR}/jemalloc_settings.cpp")
endif()
