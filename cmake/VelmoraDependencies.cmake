# libbz2 and liblzo2: system packages on Linux; static libraries built from
# Debian's source packages for the Windows cross build (found through
# CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH set by the toolchain).
find_package(BZip2 REQUIRED)
find_package(Threads REQUIRED)

find_path(LZO2_INCLUDE_DIR lzo/lzo1x.h REQUIRED)
find_library(LZO2_LIBRARY NAMES lzo2 liblzo2 REQUIRED)
if(NOT TARGET LZO2::LZO2)
  add_library(LZO2::LZO2 UNKNOWN IMPORTED)
  set_target_properties(LZO2::LZO2 PROPERTIES
    IMPORTED_LOCATION ${LZO2_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${LZO2_INCLUDE_DIR})
endif()

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
endif()

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# libsodium (Ed25519 signatures): the system package on Linux; for Windows a
# static library built from Debian's source package, whose header wants
# SODIUM_STATIC to declare plain (not DLL-imported) functions and whose
# random source lives in advapi32.
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIBRARY NAMES sodium libsodium REQUIRED)
if(NOT TARGET Sodium::Sodium)
  add_library(Sodium::Sodium UNKNOWN IMPORTED)
  set_target_properties(Sodium::Sodium PROPERTIES
    IMPORTED_LOCATION ${SODIUM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR})
  if(WIN32)
    set_target_properties(Sodium::Sodium PROPERTIES
      INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
      INTERFACE_LINK_LIBRARIES advapi32)
  endif()
endif()
