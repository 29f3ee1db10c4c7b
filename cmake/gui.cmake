# The window program: the GUI library, the `cantovia` executable, its embedded assets and
# the GUI tests (headless ones per file, plus real-window checks under Xvfb).

pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)  # also brings stb (libstb: stb_image)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(OPENGL REQUIRED IMPORTED_TARGET gl)

set(CANTOVIA_DEJAVU_DIR /usr/share/fonts/truetype/dejavu CACHE PATH "Directory of DejaVuSans.ttf and DejaVuSans-Bold.ttf")
set(CANTOVIA_PHOSPHOR_TTF ${CMAKE_SOURCE_DIR}/third_party/phosphor/Phosphor.ttf)
foreach(font ${CANTOVIA_DEJAVU_DIR}/DejaVuSans.ttf ${CANTOVIA_DEJAVU_DIR}/DejaVuSans-Bold.ttf ${CANTOVIA_PHOSPHOR_TTF})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "${font} is missing: run scripts/bootstrap")
  endif()
endforeach()

file(GLOB GUI_SOURCES CONFIGURE_DEPENDS src/gui/*.cpp)
add_library(cantovia_gui STATIC ${GUI_SOURCES})
target_include_directories(cantovia_gui PUBLIC src)
target_link_libraries(cantovia_gui PUBLIC cantovia_engine PkgConfig::IMGUI PkgConfig::GLFW PkgConfig::OPENGL)
embed_file(cantovia_gui ${CMAKE_SOURCE_DIR}/assets/icon.png ICON_PNG)
embed_file(cantovia_gui ${CANTOVIA_DEJAVU_DIR}/DejaVuSans.ttf DEJAVU_SANS_TTF)
embed_file(cantovia_gui ${CANTOVIA_DEJAVU_DIR}/DejaVuSans-Bold.ttf DEJAVU_SANS_BOLD_TTF)
embed_file(cantovia_gui ${CANTOVIA_PHOSPHOR_TTF} PHOSPHOR_TTF)

add_executable(cantovia src/main.cpp)
target_link_libraries(cantovia PRIVATE cantovia_gui)

cantovia_tests(tests/gui cantovia_gui)

# The program in a real X server: opens, shows its window, takes Ctrl+E, closes like a desktop
# closes it. Needs Xvfb, openbox, xdotool, wmctrl and ImageMagick (scripts/bootstrap).
# The script's waits have no time limits of their own; this one only catches a hang. Its work
# is a fixed set of steps: about 20 s on one idle core, 55-70 s beside four busy loops there,
# 160 s beside eight.
add_test(NAME real_window
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/xvfb-window-test $<TARGET_FILE:cantovia> ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(real_window PROPERTIES LABELS real-window TIMEOUT 900)
# No window system at all: a clear error and status 1.
add_test(NAME window_without_display
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/xvfb-window-test --no-display $<TARGET_FILE:cantovia>)
set_tests_properties(window_without_display PROPERTIES TIMEOUT 180)
# The first engine start before any window: CANTOVIA_CONFIG unset, "-", a file, bad files;
# with the program in a directory only root may enter, as in a clone in root's home.
add_test(NAME start_configuration
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/start-config-test --from-private-dir $<TARGET_FILE:cantovia>)
# About 30 short runs of bounded work: the limit is only a hang guard for a slow machine.
set_tests_properties(start_configuration PROPERTIES TIMEOUT 1200)

# The benchmarks of the window's update also need the window library; their targets are
# made with the other benchmarks, after this file.
function(cantovia_link_gui_bench)
  if(TARGET app_update_bench)
    target_link_libraries(app_update_bench PRIVATE cantovia_gui)
  endif()
  if(TARGET evolution_pace_bench)
    target_link_libraries(evolution_pace_bench PRIVATE cantovia_gui test_support)
  endif()
endfunction()
cmake_language(DEFER CALL cantovia_link_gui_bench)
