# The capability fuzz target, included from fuzz/CMakeLists.txt when the compiler is GCC.
# The capability module is built on error::Result (std::expected), which clang 14 cannot compile
# with libstdc++ 12, so this target is GCC-built: the code under test gets
# -fsanitize-coverage=trace-pc,trace-cmp and links clang's libFuzzer runtime through
# libfuzzer_gcc_shim.cpp. Configure with -DOVK_FUZZ=ON -DOVK_SANITIZE=ON (GCC, the default).
file(GLOB OVK_LIBFUZZER_CANDIDATES
     /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
list(SORT OVK_LIBFUZZER_CANDIDATES)
list(POP_BACK OVK_LIBFUZZER_CANDIDATES OVK_LIBFUZZER)
if(NOT OVK_LIBFUZZER)
  message(FATAL_ERROR "libclang_rt.fuzzer-x86_64.a not found (Debian package clang-14)")
endif()

set(OVK_FUZZ_COVERAGE -fsanitize-coverage=trace-pc,trace-cmp)
# The hook itself must not be instrumented (it would call itself).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/libfuzzer_gcc_shim.cpp
                            PROPERTIES COMPILE_OPTIONS -fno-sanitize=all)

add_executable(capability_fuzz ${CMAKE_CURRENT_LIST_DIR}/capability_fuzz.cpp
               ${CMAKE_CURRENT_LIST_DIR}/libfuzzer_gcc_shim.cpp)
target_include_directories(capability_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(capability_fuzz PRIVATE ${OVK_FUZZ_COVERAGE})
# The code whose coverage guides the fuzzer.
foreach(lib capability jsonr ops)
  target_compile_options(${lib} PRIVATE ${OVK_FUZZ_COVERAGE})
endforeach()
# The runtime brings main(). Its own __sanitizer_cov_trace_pc, which only reports that the hook
# is unsupported, yields to the shim's: the first definition linked wins.
target_link_libraries(capability_fuzz PRIVATE ovk_options capability ${OVK_LIBFUZZER}
                      Threads::Threads)
target_link_options(capability_fuzz PRIVATE -Wl,--allow-multiple-definition)
