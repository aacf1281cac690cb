# Shared compile settings and the helpers every module's CMakeLists.txt uses.

add_library(ovk_options INTERFACE)
target_compile_options(ovk_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow
  $<$<BOOL:${OVK_WERROR}>:-Werror>)
target_include_directories(ovk_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(ovk_options INTERFACE
  BOOST_JSON_NO_LIB BOOST_ALL_NO_LIB BOOST_BEAST_USE_STD_STRING_VIEW)

if(OVK_SANITIZE)
  target_compile_options(ovk_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ovk_options INTERFACE -fsanitize=address,undefined)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  target_compile_options(ovk_options INTERFACE
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection)
endif()

# ovk_module(<name> SOURCES <files...> DEPS <targets...>)
# One static library per module, named after the module's word.
function(ovk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_link_libraries(${name} PUBLIC ovk_options ${M_DEPS})
endfunction()

# ovk_executable(<name> SOURCES <files...> DEPS <targets...>)
# The shipped executables: hardened, and static when OVK_STATIC is on.
function(ovk_executable name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  target_link_libraries(${name} PRIVATE ovk_options ${M_DEPS})
  target_link_options(${name} PRIVATE -Wl,-z,relro,-z,now -Wl,-z,noexecstack)
  if(OVK_STATIC)
    if(OVK_STATIC_PIE)
      target_compile_options(${name} PRIVATE -fPIE)
      target_link_options(${name} PRIVATE -static-pie)
    else()
      set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_link_options(${name} PRIVATE -static -no-pie)
    endif()
  endif()
endfunction()

# ovk_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>])
function(ovk_test name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  target_link_libraries(${name} PRIVATE ovk_options ${M_DEPS} GTest::gtest GTest::gtest_main)
  # Tests find the built executables and the source tree through these.
  target_compile_definitions(${name} PRIVATE
    OVK_BUILD_DIR="${CMAKE_BINARY_DIR}" OVK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(M_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${M_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
