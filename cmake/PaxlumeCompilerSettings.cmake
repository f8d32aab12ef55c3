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
