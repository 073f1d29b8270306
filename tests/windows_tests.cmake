# The tests that run on Windows, cross-built with MinGW-w64 and run under
# Wine (CMAKE_CROSSCOMPILING_EMULATOR): the decoder helpers and the
# metafile player, each binary one test. Included by CMakeLists.txt for a
# Windows build.
find_package(GTest REQUIRED)
find_package(GIF 5 REQUIRED)
find_package(JPEG REQUIRED)

find_program(PELORIN_WINE wine)
if(NOT PELORIN_WINE)
  message(FATAL_ERROR "The Windows tests run under Wine: install the Debian package wine (scripts/common.sh lists it)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIN_WINE})
# Wine's own prefix for the tests, made once by the first test that needs
# it (a fixture), so that parallel tests do not race to make it.
set(PELORIN_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix" "WINEDEBUG=-all")
add_test(NAME wine_prefix COMMAND ${PELORIN_WINE} wineboot --init)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${PELORIN_WINE_ENV}" TIMEOUT 300)

function(pelorin_windows_test name library)
  add_executable(${name} ${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${library} GTest::gtest ${ARGN})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${PELORIN_WINE_ENV}" TIMEOUT 300)
endfunction()

# The metafile player (GDI+) on the metafiles of the Linux player's tests.
pelorin_windows_test(wmf_decoder_test pelorin_codecs GTest::gtest_main)

# The pool through real helpers, and a helper that fails costing only its
# picture; the binary is its own helper.
pelorin_windows_test(windows_helper_test pelorin_sandbox GIF::GIF JPEG::JPEG)
