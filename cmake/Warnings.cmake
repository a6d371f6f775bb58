# Warnings for every target of the project; -Werror is switched on by CI.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(KORVO_WERROR)
    add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false positives inside Boost.Asio coroutines and std::variant.
    add_compile_options(-Wno-maybe-uninitialized -Wno-dangling-reference -Wno-null-dereference)
endif()
