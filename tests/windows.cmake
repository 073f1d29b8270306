# The tests of the Windows build: the unit tests of the portable core and
# those of the Windows platform layer and picture saving, cross-built and
# run under Wine (tests/wine/run.sh) without a display. Widgets draw on Qt's
# offscreen platform. Included by tests/CMakeLists.txt.
find_package(GTest REQUIRED)
find_package(GIF 5 REQUIRED)
find_package(JPEG REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Test)

find_program(PELORIN_WINE wine)
if(NOT PELORIN_WINE)
  message(FATAL_ERROR "The Windows tests run under Wine: install the Debian packages of "
    "PELORIN_WIN_TEST_PACKAGES (scripts/windows.sh)")
endif()
set(PELORIN_WINE_RUN ${CMAKE_CURRENT_SOURCE_DIR}/wine/run.sh)
# One Wine prefix for the build's tests, made once before any of them.
set(PELORIN_WINE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)

add_test(NAME wine_prefix COMMAND ${PELORIN_WINE_RUN} --prefix-only)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 120
  ENVIRONMENT "PELORIN_WINE_PREFIX=${PELORIN_WINE_PREFIX}")

# A test program run under Wine: `name`.cpp linked to what follows it.
function(pelorin_wine_test name)
  add_executable(${name} ${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARGN})
  # Static Qt: the offscreen platform is linked into each test.
  qt_import_plugins(${name} INCLUDE_BY_TYPE platforms Qt6::QOffscreenIntegrationPlugin)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PELORIN_WINE_RUN})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
    ENVIRONMENT "PELORIN_WINE_PREFIX=${PELORIN_WINE_PREFIX}")
endfunction()

pelorin_wine_test(bmp_decoder_test pelorin_codecs GTest::gtest_main)
pelorin_wine_test(frame_accumulator_test pelorin_codecs GTest::gtest_main)
pelorin_wine_test(jpeg_gif_decoder_test pelorin_codecs GIF::GIF JPEG::JPEG GTest::gtest_main)
pelorin_wine_test(crashers_test pelorin_codecs GTest::gtest_main)
# The crashers folder as the Windows program sees it: Wine's drive Z: is /.
target_compile_definitions(crashers_test PRIVATE PELORIN_CRASHERS_DIR="Z:${CMAKE_CURRENT_SOURCE_DIR}/crashers")
pelorin_wine_test(windows_files_test pelorin_storage pelorin_codecs GTest::gtest_main)
# The metafile player (GDI+) on the metafiles of the Linux player's tests.
pelorin_wine_test(wmf_decoder_test pelorin_codecs GTest::gtest_main)
# The pool through real helpers, and a helper that fails costing only its
# picture; the program is its own helper.
pelorin_wine_test(windows_helper_test pelorin_sandbox GIF::GIF JPEG::JPEG GTest::gtest)
pelorin_wine_test(window_test pelorin_ui Qt6::Test)
# All of it but the width of the count's caption: the offscreen platform on
# Windows draws with FreeType, whose made-up bold (the Ming font has no bold
# face) is wider than fontconfig's, 180 pixels against 167 ± 12.
set_tests_properties(window_test PROPERTIES ENVIRONMENT
  "PELORIN_WINE_PREFIX=${PELORIN_WINE_PREFIX};PELORIN_WINE_EXCEPT=countLabelSizesToItsCaption")

# The canvas at 144 and 192 dpi (1.5 and 2 times), as on Linux.
foreach(scale 1.5 2)
  add_test(NAME window_test_at_${scale}x COMMAND ${PELORIN_WINE_RUN} $<TARGET_FILE:window_test> canvasBorderIsEvenOnEverySide)
  set_tests_properties(window_test_at_${scale}x PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
    ENVIRONMENT "PELORIN_WINE_PREFIX=${PELORIN_WINE_PREFIX};WINEQT_SCALE_FACTOR=${scale}")
endforeach()

# The shipped program imports no DLL but Windows' own.
add_test(NAME pelorin_exe_imports
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wine/check_imports.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:pelorin>)

# What Windows reads of the program before it runs: its manifest, and the
# version resource as the build names it.
add_test(NAME pelorin_exe_resources
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/wine/check_resources.py ${CMAKE_OBJDUMP} $<TARGET_FILE:pelorin>
    "CompanyName=${PELORIN_COMPANY}" "LegalCopyright=${PELORIN_COPYRIGHT}" "ProductName=${PELORIN_PRODUCT}"
    "FileVersion=${PELORIN_FILE_VERSION}" "ProductVersion=${PELORIN_FILE_VERSION}")

# The real pelorin.exe under Wine in Xvfb, driven with xdotool, in a Wine
# prefix of its own (it ends its Wine server when it is done).
foreach(tool Xvfb xdotool xwininfo convert identify)
  find_program(PELORIN_E2E_${tool} ${tool})
  if(NOT PELORIN_E2E_${tool})
    message(FATAL_ERROR "window_e2e_wine needs ${tool}: install the Debian packages of PELORIN_TEST_PACKAGES (scripts/common.sh)")
  endif()
endforeach()
# What the test asks of the window from another process, by Win32 calls.
add_executable(window_probe wine/window_probe.cpp)
target_link_libraries(window_probe PRIVATE user32)
set_target_properties(window_probe PROPERTIES AUTOMOC OFF)
add_test(NAME window_e2e_wine
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wine/window_e2e.sh $<TARGET_FILE:pelorin> $<TARGET_FILE:window_probe>)
set_tests_properties(window_e2e_wine PROPERTIES TIMEOUT 600 ENVIRONMENT
  "PELORIN_WINE_PREFIX=${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-e2e")
