# libbz2 and liblzo2: system packages on Linux; static libraries built from
# Debian's source packages for the Windows cross build (found through
# CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH set by the toolchain).
find_package(BZip2 REQUIRED)
find_package(Threads REQUIRED)

# velmora_import_library(TARGET PREFIX HEADER NAME...): an imported target
# for a library that ships no CMake package, from its header and its names.
function(velmora_import_library target prefix header)
  find_path(${prefix}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${prefix}_LIBRARY NAMES ${ARGN} REQUIRED)
  if(NOT TARGET ${target})
    add_library(${target} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION ${${prefix}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${${prefix}_INCLUDE_DIR})
  endif()
endfunction()

velmora_import_library(LZO2::LZO2 LZO2 lzo/lzo1x.h lzo2 liblzo2)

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
velmora_import_library(Sodium::Sodium SODIUM sodium.h sodium libsodium)
if(WIN32)
  set_target_properties(Sodium::Sodium PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
    INTERFACE_LINK_LIBRARIES advapi32)
endif()

# libzstd (format-2 bodies): the system package on Linux; for Windows a
# static library built from Debian's source package.
velmora_import_library(Zstd::Zstd ZSTD zstd.h zstd libzstd)

# liblzma (xz bodies of format 2) and zlib (the deflate ranges of archives in
# format 2): system packages on Linux; for Windows static libraries built
# from Debian's source packages, liblzma's header declaring plain functions
# only with LZMA_API_STATIC.
velmora_import_library(Lzma::Lzma LZMA lzma.h lzma liblzma)
if(WIN32)
  set_target_properties(Lzma::Lzma PROPERTIES INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)
endif()
velmora_import_library(Zlib::Zlib VELMORA_ZLIB zlib.h z zlib)

# Zydis with Zycore (reading x86 machine code for format 2's labels): system
# packages on Linux; for Windows static libraries built from Debian's
# source packages, whose headers want ZYDIS_STATIC_BUILD and
# ZYCORE_STATIC_BUILD.
velmora_import_library(Zycore::Zycore ZYCORE Zycore/Zycore.h Zycore libZycore)
velmora_import_library(Zydis::Zydis ZYDIS Zydis/Zydis.h Zydis libZydis)
set_property(TARGET Zydis::Zydis APPEND PROPERTY INTERFACE_LINK_LIBRARIES Zycore::Zycore)
if(WIN32)
  set_target_properties(Zydis::Zydis PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "ZYDIS_STATIC_BUILD;ZYCORE_STATIC_BUILD")
endif()

# libdivsufsort (the suffix arrays of the publisher's delta matcher), with
# its 64-bit variant for files beyond 2 GiB: the system package on Linux; for
# Windows static libraries built from Debian's source package.
velmora_import_library(DivSufSort::DivSufSort DIVSUFSORT divsufsort.h divsufsort libdivsufsort)
velmora_import_library(DivSufSort::DivSufSort64 DIVSUFSORT64 divsufsort64.h divsufsort64
                       libdivsufsort64)

# libcurl (downloads on POSIX): the system package; Windows downloads with
# WinHTTP, part of the system.
if(NOT WIN32)
  find_package(CURL REQUIRED)
endif()

# nlohmann-json (the release feed), header-only: Debian's package. The
# Windows cross build needs no library of it, only the same header, which
# it takes from this machine: copied alone into the build tree, so that no
# other header of the machine's include folder reaches the cross compiler.
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(NOT TARGET Nlohmann::Json)
  add_library(Nlohmann::Json INTERFACE IMPORTED GLOBAL)
  if(CMAKE_CROSSCOMPILING)
    file(COPY ${NLOHMANN_JSON_INCLUDE_DIR}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/json-header)
    set_target_properties(Nlohmann::Json PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/json-header)
  else()
    set_target_properties(Nlohmann::Json PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${NLOHMANN_JSON_INCLUDE_DIR})
  endif()
endif()
