# GoogleTest for the Windows (mingw-w64) build, compiled from the sources
# Debian installs in /usr/src/googletest (no Windows binaries are packaged).
# Include it from any directory that needs it; the library is added once.
# Gives GTest::gtest and GTest::gtest_main, and ORVANE_WINDOWS_GTEST (ON when
# the sources were found).
include_guard(GLOBAL)

set(ORVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources for the Windows build (Debian: googletest)")
set(ORVANE_WINDOWS_GTEST OFF)
if(TARGET GTest::gtest)
  set(ORVANE_WINDOWS_GTEST ON)
elseif(EXISTS ${ORVANE_GTEST_SOURCE_DIR}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ORVANE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Third-party code: our warning flags (and -Werror) are not its business.
  foreach(target gtest gtest_main)
    target_compile_options(${target} PRIVATE -w)
  endforeach()
  # Recent GoogleTest releases name their targets so themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  set(ORVANE_WINDOWS_GTEST ON)
endif()
