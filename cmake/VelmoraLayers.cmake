# The layers of docs/design.md, held by the build. Every library reaches
# headers as "FOLDER/NAME.h", but its include folder is one of its own in
# the build tree that holds only links to its own source folders; so a
# source sees the headers of its own library and of the libraries that
# library links, and no others. Which library may link which is the table
# below, checked once every library exists (velmora_check_layers).
#
#   velmora_library_headers(TARGET LAYER FOLDER...): TARGET belongs to LAYER
#   and its headers are those of FOLDER... (source folders, each reached by
#   its own name).

# What each layer may use, as docs/design.md draws them.
set(VELMORA_LAYER_platform "")
set(VELMORA_LAYER_install platform)
set(VELMORA_LAYER_patch install platform)
set(VELMORA_LAYER_keys patch install platform)  # the built-in keys of a program
set(VELMORA_LAYER_feed patch install platform)  # the release feed's layout
set(VELMORA_LAYER_run feed patch install platform)
set(VELMORA_LAYER_ui run platform)
set(VELMORA_LAYER_app ui run patch install platform)
set(VELMORA_LAYER_console run patch install platform)
set(VELMORA_LAYER_tool console run feed keys patch install platform)
set(VELMORA_LAYER_demo patch install platform)

function(velmora_library_headers target layer)
  if(NOT DEFINED VELMORA_LAYER_${layer})
    message(FATAL_ERROR "${target}: no layer '${layer}' in cmake/VelmoraLayers.cmake")
  endif()
  set_property(TARGET ${target} PROPERTY VELMORA_LAYER ${layer})
  set_property(GLOBAL APPEND PROPERTY VELMORA_LAYERED_TARGETS ${target})
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  file(MAKE_DIRECTORY "${root}")
  # A link that an earlier configuration made and this one does not would
  # still open its headers.
  set(names "")
  foreach(folder IN LISTS ARGN)
    get_filename_component(name "${folder}" NAME)
    list(APPEND names "${name}")
  endforeach()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
  foreach(entry IN LISTS entries)
    if(NOT entry IN_LIST names)
      file(REMOVE "${root}/${entry}")
    endif()
  endforeach()
  foreach(folder IN LISTS ARGN)
    get_filename_component(name "${folder}" NAME)
    set(link "${root}/${name}")
    set(current "")
    if(IS_SYMLINK "${link}")
      file(READ_SYMLINK "${link}" current)
    endif()
    if(NOT current STREQUAL folder)
      file(REMOVE "${link}")
      file(CREATE_LINK "${folder}" "${link}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

# Fails the configuration when a library links one its layer may not use.
function(velmora_check_layers)
  get_property(targets GLOBAL PROPERTY VELMORA_LAYERED_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(layer ${target} VELMORA_LAYER)
    get_target_property(direct ${target} LINK_LIBRARIES)
    get_target_property(usage ${target} INTERFACE_LINK_LIBRARIES)
    foreach(dependency IN LISTS direct usage)
      if(NOT TARGET "${dependency}")
        continue()
      endif()
      get_target_property(used ${dependency} VELMORA_LAYER)
      if(used AND NOT used STREQUAL layer AND NOT used IN_LIST VELMORA_LAYER_${layer})
        message(FATAL_ERROR "${target} (layer ${layer}) links ${dependency} (layer ${used}), "
                            "which docs/design.md does not let it use")
      endif()
    endforeach()
  endforeach()
endfunction()
