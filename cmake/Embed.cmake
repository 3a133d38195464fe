# kelvane_embed(<target> ROOT <dir> FILES <relative paths...>)
# Compiles the files into the target as a table of (path, bytes); the table is regenerated
# only when one of the files changes. An entry "name=/absolute/path" embeds a file made
# elsewhere (for example at build time) under that name.
set(KELVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedGen.cmake)
function(kelvane_embed target)
  cmake_parse_arguments(ARG "" "ROOT" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(deps)
  foreach(f IN LISTS ARG_FILES)
    if(f MATCHES "^[^=]+=(.+)$")
      list(APPEND deps ${CMAKE_MATCH_1})
    else()
      list(APPEND deps ${ARG_ROOT}/${f})
    endif()
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${ARG_ROOT} "-DFILES=${files_arg}" -DOUT=${out} -P ${KELVANE_EMBED_SCRIPT}
    DEPENDS ${deps} ${KELVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${target} files" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
