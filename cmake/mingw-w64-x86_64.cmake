# Cross-compiles the Windows build on Debian with mingw-w64 (posix threads,
# for the standard thread library). The libraries come from
# scripts/windows-deps, whose folder is passed as VELQUOR_WINDOWS_DEPS.
# Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_host}-windres)

set(VELQUOR_WINDOWS_DEPS "$ENV{VELQUOR_WINDOWS_DEPS}" CACHE PATH "Folder printed by scripts/windows-deps")
if(NOT VELQUOR_WINDOWS_DEPS OR NOT EXISTS "${VELQUOR_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "Pass -DVELQUOR_WINDOWS_DEPS=<folder printed by scripts/windows-deps>")
endif()
# The try-compile projects need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQUOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_host} ${VELQUOR_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${VELQUOR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs the test programs through Wine. A release build (no tests,
# scripts/package-windows) needs no Wine: CMakeLists.txt asks for it with the tests.
find_program(VELQUOR_WINE wine)
if(VELQUOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELQUOR_WINE})
endif()
