# Compiler flags shared by every target of the project.

find_program(PAXLUME_CCACHE ccache)
if(PAXLUME_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${PAXLUME_CCACHE}")
    set(CMAKE_C_COMPILER_LAUNCHER "${PAXLUME_CCACHE}")
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # QCoro needs coroutines switched on explicitly for GCC.
    add_compile_options(-fcoroutines)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

# Qt: no implicit conversions from char* to QString that hide encoding mistakes,
# and no keywords that clash with Boost's signals.
add_compile_definitions(QT_NO_KEYWORDS QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING)

if(PAXLUME_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(PAXLUME_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Coverage feedback and sanitizers for all code a fuzz target reaches; only the targets
    # themselves link libFuzzer's main (fuzz/CMakeLists.txt).
    # clang 14 cannot emit coroutines with both coverage counters and the function-type check
    # ("Cannot represent a difference across sections"), so that one check is left out.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                        -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()

# Unity builds: the library targets compile their sources in batches of eight, so the heavy headers
# (Qt, QCoro, nlohmann/json, Boost.Beast) are parsed and their templates emitted once per batch
# instead of once per file; a cold build of those targets takes about a third of the CPU time.
# So names local to a file (anonymous namespaces, statics) must be unique within its target.
# -DPAXLUME_UNITY_BUILD=OFF compiles file by file (quicker rebuilds after editing one file).
option(PAXLUME_UNITY_BUILD "Compile the library targets in unity batches" ON)
function(paxlume_unity_build)
    if(PAXLUME_UNITY_BUILD)
        set_target_properties(${ARGN} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
        # GCC takes the files a batch includes for headers, and warns of every class in them that
        # holds a type of an anonymous namespace (coroutine frames of lambdas among them).
        if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
            foreach(target IN LISTS ARGN)
                target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
            endforeach()
        endif()
    endif()
endfunction()
