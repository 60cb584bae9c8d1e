# Test, check and benchmark sources compile in batches, one translation unit
# per batch. Each translation unit pays about 3 CPU seconds before its first
# line, precompiled header or not: g++ performs the template instantiations
# that GoogleTest's, {fmt}'s and the standard library's inline functions leave
# at the end of every translation unit. That is more than many test sources
# spend on their own code. Library sources batch only with
# ZELK_UNITY_LIBRARIES (the release preset, and CI): at -O3 each translation unit also
# optimises again the inline code it shares with the others, while in dev
# touching one library source should recompile only it.
#
# Sources of one batch share a scope, so two sources may share a batch only
# when neither declares, at namespace scope, a name the other one uses:
# otherwise a helper of one would collide with, or silently overload, a name
# of the other. Using-directives reach every source after them, so sources
# share a batch only with the same namespace-scope using-directives.
# The scan reads declarations from the first column of each line (the
# formatter keeps namespace bodies unindented) and runs again whenever a
# batched source changes. Configure with -DZELK_UNITY=OFF to compile every
# source alone (scripts/check-sources-alone does so to prove that each source
# includes what it uses).
option(ZELK_UNITY "Compile test, check and benchmark sources in batches" ON)
option(ZELK_UNITY_LIBRARIES "Compile library sources in batches too" OFF)
set(ZELK_UNITY_BATCH_SIZE 6 CACHE STRING "Most sources in one batch")

# _zelk_unity_scan(<source> <prefix>)
#
# Sets <prefix>_declared: the names <source> declares at namespace scope;
# <prefix>_directives: its namespace-scope using-directives; <prefix>_aliases: its
# using-declarations, aliases and namespace aliases as <name>@<declaration>
# (two sources may repeat one); <prefix>_used: the identifiers it spells
# unqualified, outside member access.
function(_zelk_unity_scan source prefix)
    file(READ "${source}" text)
    # List separators and brackets would split or join list elements.
    foreach(character ";" "[" "]" "\\")
        string(REPLACE "${character}" "(" text "${text}")
    endforeach()
    string(REGEX REPLACE "(\\.|->|::)[A-Za-z_][A-Za-z0-9_]*" " " unqualified "${text}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" used "${unqualified}")
    list(REMOVE_DUPLICATES used)

    string(REGEX MATCHALL "\n[A-Za-z#][^\n]*" lines "\n${text}")
    set(declared "")
    set(aliases "")
    set(directives "")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line MATCHES "^using namespace ")
            list(APPEND directives "${line}")
        elseif(line MATCHES "^(namespace|using) ([A-Za-z0-9_]+) =")
            list(APPEND aliases "${CMAKE_MATCH_2}@${line}")
        elseif(line MATCHES "^using [A-Za-z0-9_:]*::([A-Za-z0-9_]+)\\($")
            list(APPEND aliases "${CMAKE_MATCH_1}@${line}")
        elseif(line MATCHES "^#define ([A-Za-z0-9_]+)")
            list(APPEND declared "${CMAKE_MATCH_1}")
        elseif(line MATCHES "^(#|namespace |template|extern |TEST|TYPED_TEST|INSTANTIATE_|BENCHMARK)")
            # Includes, namespace openings, template heads (the declaration
            # follows on the next line), registrations.
        elseif(line MATCHES "^[A-Z][A-Z0-9_]*\\(([A-Za-z0-9_]+)")
            # A declaring macro (a matcher): its first argument is the name.
            list(APPEND declared "${CMAKE_MATCH_1}")
        else()
            # The declared name is the last identifier before a parameter
            # list, an initializer, a body or a base-class list.
            string(REGEX REPLACE "[({=].*" "" head "${line}")
            string(REGEX REPLACE " : .*" "" head "${head}")
            if(head MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ *&]*$")
                list(APPEND declared "${CMAKE_MATCH_1}")
            endif()
        endif()
    endforeach()
    list(SORT directives)
    foreach(list declared aliases directives)
        list(REMOVE_DUPLICATES ${list})
        set(${prefix}_${list} "${${list}}" PARENT_SCOPE)
    endforeach()
    set(${prefix}_used "${used}" PARENT_SCOPE)
endfunction()

# _zelk_unity_meets(<names> <words> <var>): whether a name of <names> is one of <words>.
function(_zelk_unity_meets names words var)
    set(meets FALSE)
    if(names AND words)
        string(REPLACE ";" "|" alternatives "${names}")
        if(";${words};" MATCHES ";(${alternatives});")
            set(meets TRUE)
        endif()
    endif()
    set(${var} ${meets} PARENT_SCOPE)
endfunction()

# _zelk_unity_clash(<a> <b> <var>): whether the scanned sources or batches <a>
# and <b> (prefixes as _zelk_unity_scan sets them) may not share a batch.
function(_zelk_unity_clash a b var)
    # Using-directives reach every source after them in the batch.
    if(NOT "${${a}_directives}" STREQUAL "${${b}_directives}")
        set(${var} TRUE PARENT_SCOPE)
        return()
    endif()
    foreach(pair "${a};${b}" "${b};${a}")
        list(GET pair 0 x)
        list(GET pair 1 y)
        # A name one declares that the other uses or aliases.
        set(names ${${x}_declared})
        set(words ${${y}_used})
        foreach(alias IN LISTS ${y}_aliases)
            string(REGEX REPLACE "@.*" "" alias "${alias}")
            list(APPEND words "${alias}")
        endforeach()
        # A name one aliases that the other uses without the same alias: the
        # alias would hide the entity the other finds in an enclosing scope.
        foreach(alias IN LISTS ${x}_aliases)
            list(FIND ${y}_aliases "${alias}" same)
            if(same EQUAL -1)
                string(REGEX REPLACE "@.*" "" alias "${alias}")
                list(APPEND names "${alias}")
            endif()
        endforeach()
        _zelk_unity_meets("${names}" "${words}" meets)
        if(meets)
            set(${var} TRUE PARENT_SCOPE)
            return()
        endif()
        # A name both alias, to different entities.
        foreach(alias IN LISTS ${x}_aliases)
            list(FIND ${y}_aliases "${alias}" same)
            string(REGEX REPLACE "@.*" "@" name "${alias}")
            if(same EQUAL -1 AND ";${${y}_aliases}" MATCHES ";${name}")
                set(${var} TRUE PARENT_SCOPE)
                return()
            endif()
        endforeach()
    endforeach()
    set(${var} FALSE PARENT_SCOPE)
endfunction()

# zelk_unity(<target>)
#
# Batches the target's sources, greedily: the sources that declare the most
# names go first, each to the first batch that has room and no name in
# common with it (see above).
function(zelk_unity target)
    if(NOT ZELK_UNITY)
        return()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    # Scan every source, then order them by declared names, most first
    # (source order among equals), so the sources most likely to clash
    # spread over the batches before the easy ones fill them.
    set(keyed "")
    set(index 0)
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}")
        if(NOT source MATCHES "\\.cpp$")
            continue()
        endif()
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
        math(EXPR index "${index} + 1")
        _zelk_unity_scan("${source}" source_${index})
        set(source_${index}_path "${source}")
        list(LENGTH source_${index}_declared count)
        math(EXPR rank "100000 - ${count}")
        list(APPEND keyed "${rank}.${index}")
    endforeach()
    list(SORT keyed COMPARE NATURAL)
    set(batches "")
    foreach(key IN LISTS keyed)
        string(REGEX REPLACE "^[0-9]+\\." "" index "${key}")
        set(this source_${index})
        set(chosen "")
        foreach(batch IN LISTS batches)
            if(${batch}_size LESS ZELK_UNITY_BATCH_SIZE)
                _zelk_unity_clash(${this} ${batch} clash)
                if(NOT clash)
                    set(chosen ${batch})
                    break()
                endif()
            endif()
        endforeach()
        if(NOT chosen)
            list(LENGTH batches chosen)
            set(chosen batch_${chosen})
            list(APPEND batches ${chosen})
            set(${chosen}_size 0)
            set(${chosen}_directives "${${this}_directives}")
        endif()
        math(EXPR ${chosen}_size "${${chosen}_size} + 1")
        foreach(list declared aliases used)
            list(APPEND ${chosen}_${list} ${${this}_${list}})
            list(REMOVE_DUPLICATES ${chosen}_${list})
        endforeach()
        set_source_files_properties("${${this}_path}" TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${chosen})
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
