# velmora_publisher_keys_library(TARGET [PUBLISHED] [FEED URL] [FEED_FROM_ENVIRONMENT NAME]
#                                [KEY_FILE...])
# A static library defining velmora::BuiltInPublisherKeys() (see
# src/patch/builtin_keys.h) with the given public key files built in; no
# files give the empty list of a build without keys. It defines
# velmora::BuiltInFeedUrl() too: URL, the release feed the build reads
# (none without one); FEED_FROM_ENVIRONMENT, for a test's program only, the
# value of the environment variable NAME instead. Each file is checked
# here by a small program built from the programs' own key file code
# (cmake/key_file_check.cpp), so that a file the build accepts is one every
# program reads, and a secret key or a stray file never ends up in a
# program. The keys go in as bytes: nothing is parsed when a program starts.
# PUBLISHED: keys published on purpose (the test keys), whose owner and
# folder are not looked at, so that a checkout made by another user still
# configures.
# What went in is written to BUILD_DIR/keys/TARGET.txt, for the scripts
# that check a build's programs without reading key files themselves: the
# first line as `velmora-patch --version` gives it ("publisher keys: none"
# or "publisher keys: ID, ID"), then "ID HEX" for each key in order, a key
# id being the first 8 bytes of SHA-512 of the 32-byte key.

# Builds the checker for the machine that configures, once and again only
# when its sources change. A cross build needs a compiler for that machine
# beside the cross compiler.
function(velmora_key_checker out_var)
  set(sources
    "${PROJECT_SOURCE_DIR}/cmake/key_file_check.cpp"
    "${PROJECT_SOURCE_DIR}/src/patch/key_text.cpp"
    "${PROJECT_SOURCE_DIR}/tools/keys/key_file_trust_posix.cpp")
  if(CMAKE_HOST_WIN32)
    list(POP_BACK sources)
    list(APPEND sources "${PROJECT_SOURCE_DIR}/tools/keys/key_file_trust_win.cpp")
  endif()
  set(checker "${CMAKE_BINARY_DIR}/key-check/velmora-key-check${CMAKE_HOST_EXECUTABLE_SUFFIX}")
  set(stale FALSE)
  foreach(source IN LISTS sources ITEMS "${PROJECT_SOURCE_DIR}/src/patch/key_text.h"
          "${PROJECT_SOURCE_DIR}/src/patch/signature.h" "${PROJECT_SOURCE_DIR}/tools/keys/key_file_trust.h")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
    if("${source}" IS_NEWER_THAN "${checker}")
      set(stale TRUE)
    endif()
  endforeach()
  if(stale)
    if(CMAKE_CROSSCOMPILING)
      find_program(VELMORA_HOST_CXX NAMES c++ g++ clang++
                   DOC "C++ compiler for the configuring machine (builds the key file checker)")
      if(NOT VELMORA_HOST_CXX)
        message(FATAL_ERROR "publisher keys in a cross build need a C++ compiler for this machine "
                            "(c++, g++ or clang++) to check the key files; set VELMORA_HOST_CXX")
      endif()
      set(cxx "${VELMORA_HOST_CXX}")
    else()
      set(cxx "${CMAKE_CXX_COMPILER}")
    endif()
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/key-check")
    execute_process(
      COMMAND "${cxx}" -std=c++20 -O1 "-I${PROJECT_SOURCE_DIR}/src" "-I${PROJECT_SOURCE_DIR}/tools"
              -o "${checker}" ${sources}
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "cannot build the key file checker with ${cxx}:\n${output}")
    endif()
  endif()
  set(${out_var} "${checker}" PARENT_SCOPE)
endfunction()

function(velmora_write_if_changed file content)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endfunction()

function(velmora_publisher_keys_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "PUBLISHED" "FEED;FEED_FROM_ENVIRONMENT" "")
  if(arg_FEED MATCHES "[\"\\\\ ]")
    message(FATAL_ERROR "the feed address '${arg_FEED}' holds a quote, a backslash or a space")
  endif()
  set(check_options "")
  if(arg_PUBLISHED)
    set(check_options --published)
  endif()
  set(keys "")
  set(ids "")
  set(listing "")
  if(arg_UNPARSED_ARGUMENTS)
    velmora_key_checker(checker)
  endif()
  set(raw "${CMAKE_BINARY_DIR}/key-check/${target}.key")
  foreach(file IN LISTS arg_UNPARSED_ARGUMENTS)
    if(NOT IS_ABSOLUTE "${file}")
      get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    endif()
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "publisher key file '${file}' does not exist")
    endif()
    execute_process(COMMAND "${checker}" ${check_options} --raw-key "${raw}" "${file}"
                    RESULT_VARIABLE result
                    OUTPUT_VARIABLE hex ERROR_VARIABLE problem
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "publisher key file ${problem}")
    endif()
    if(NOT hex MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "the key file checker gave no key for '${file}'")
    endif()
    file(SHA512 "${raw}" digest)
    file(REMOVE "${raw}")
    string(SUBSTRING "${digest}" 0 16 id)
    if(ids)
      string(APPEND ids ", ")
    endif()
    string(APPEND ids "${id}")
    string(APPEND listing "${id} ${hex}\n")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
    string(APPEND keys "      {{${bytes}}},\n")
  endforeach()

  set(source "${CMAKE_BINARY_DIR}/generated/${target}.cpp")
  set(content "// Generated by velmora_publisher_keys_library(); do not edit.\n")
  string(APPEND content "#include <array>\n#include <cstdint>\n#include <cstdlib>\n#include <string>\n\n")
  string(APPEND content "#include \"patch/builtin_keys.h\"\n\nnamespace velmora {\n\n")
  string(APPEND content "PublisherKeys BuiltInPublisherKeys() {\n  PublisherKeys keys;\n")
  if(keys)
    string(APPEND content "  static constexpr std::array<std::uint8_t, 32> kKeys[] = {\n${keys}  };\n")
    string(APPEND content "  for (const auto& bytes : kKeys) keys.Add(PublicKey(bytes));\n")
  endif()
  string(APPEND content "  return keys;\n}\n\n")
  string(APPEND content "std::string BuiltInFeedUrl() {\n")
  if(arg_FEED_FROM_ENVIRONMENT)
    string(APPEND content "  const char* url = std::getenv(\"${arg_FEED_FROM_ENVIRONMENT}\");\n")
    string(APPEND content "  return url != nullptr ? url : \"\";\n")
  else()
    string(APPEND content "  return \"${arg_FEED}\";\n")
  endif()
  string(APPEND content "}\n\n}  // namespace velmora\n")
  # Written only when it changes, so that a new configure run does not
  # rebuild the programs.
  velmora_write_if_changed("${source}" "${content}")

  if(NOT ids)
    set(ids "none")
  endif()
  velmora_write_if_changed("${CMAKE_BINARY_DIR}/keys/${target}.txt"
                           "publisher keys: ${ids}\n${listing}")

  add_library(${target} STATIC "${source}")
  velmora_library_headers(${target} keys)
  target_link_libraries(${target} PUBLIC velmora_patch)
endfunction()
