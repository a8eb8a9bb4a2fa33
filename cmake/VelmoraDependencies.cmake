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
