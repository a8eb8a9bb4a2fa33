# Cross build for 64-bit Windows with Debian's MinGW-w64 (x86_64-w64-mingw32).
#
# The "posix" variant of the compiler is used: its C++ library has
# std::thread and std::mutex (on top of winpthreads, linked statically).
# The C runtime stays msvcrt, which every Windows from 7 on carries.
#
#   -DVELMORA_WIN_DEPS_PREFIX=DIR  static bzip2, lzo2 and GoogleTest built for
#                                  Windows (scripts/build-windows makes it)
# Programs built here run under Wine through scripts/wine-run, so CTest and
# the test discovery of GoogleTest work from the Linux side.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMORA_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(VELMORA_MINGW_CC NAMES ${VELMORA_MINGW_TRIPLE}-gcc-posix ${VELMORA_MINGW_TRIPLE}-gcc REQUIRED)
find_program(VELMORA_MINGW_CXX NAMES ${VELMORA_MINGW_TRIPLE}-g++-posix ${VELMORA_MINGW_TRIPLE}-g++ REQUIRED)
find_program(VELMORA_MINGW_RC NAMES ${VELMORA_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_C_COMPILER ${VELMORA_MINGW_CC})
set(CMAKE_CXX_COMPILER ${VELMORA_MINGW_CXX})
set(CMAKE_RC_COMPILER ${VELMORA_MINGW_RC})

# Try-compiles read this file again; hand the prefix on to them.
if(NOT VELMORA_WIN_DEPS_PREFIX AND DEFINED ENV{VELMORA_WIN_DEPS_PREFIX})
  set(VELMORA_WIN_DEPS_PREFIX $ENV{VELMORA_WIN_DEPS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_WIN_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${VELMORA_MINGW_TRIPLE})
if(VELMORA_WIN_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${VELMORA_WIN_DEPS_PREFIX})
  list(PREPEND CMAKE_PREFIX_PATH ${VELMORA_WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the programs must not need a DLL beside them.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

get_filename_component(VELMORA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_WINE_RUN})
