# pelorin_layer(FOLDER [TARGET name] [SOURCES file...]
#               [USES folder...] [USES_PRIVATE folder...]
#               [LIBS target...] [LIBS_PRIVATE target...])
#
# Makes the library of the folder this is called from (pelorin_FOLDER
# unless TARGET names it otherwise), linked to the libraries of the
# folders it USES (seen by its dependents too) or USES_PRIVATE (its own
# sources only), and to other LIBS (Qt, system libraries).
#
# Its headers are reached as "FOLDER/name.h" through a directory in the
# build tree that holds only a link to this folder, so a library sees the
# headers of its own folder and of the folders it links, and no other: an
# include of a folder it does not use fails to compile. The folders each
# library uses are recorded (the PELORIN_LAYER_USES global property, one
# "folder:used;used" entry per layer) for the test that holds them to
# docs/architecture.md.
function(pelorin_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TARGET" "SOURCES;USES;USES_PRIVATE;LIBS;LIBS_PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelorin_layer(${folder}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(target pelorin_${folder})
  if(arg_TARGET)
    set(target ${arg_TARGET})
  endif()

  set(root ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)

  add_library(${target} STATIC ${arg_SOURCES})
  target_include_directories(${target} PUBLIC ${root})
  foreach(kind USES USES_PRIVATE)
    set(scope PUBLIC)
    if(kind STREQUAL "USES_PRIVATE")
      set(scope PRIVATE)
    endif()
    foreach(used IN LISTS arg_${kind})
      get_property(used_target GLOBAL PROPERTY PELORIN_LAYER_TARGET_${used})
      if(NOT used_target)
        message(FATAL_ERROR "pelorin_layer(${folder}) uses ${used}, which has no layer yet: add_subdirectory(${used}) first")
      endif()
      target_link_libraries(${target} ${scope} ${used_target})
    endforeach()
  endforeach()
  target_link_libraries(${target} PUBLIC ${arg_LIBS} PRIVATE ${arg_LIBS_PRIVATE})

  set_property(GLOBAL PROPERTY PELORIN_LAYER_TARGET_${folder} ${target})
  set(uses ${arg_USES} ${arg_USES_PRIVATE})
  string(JOIN "," uses ${uses})
  set_property(GLOBAL APPEND PROPERTY PELORIN_LAYER_USES "${folder}:${uses}")
  set(PELORIN_LAYER_TARGET ${target} PARENT_SCOPE)
endfunction()
