# The check shared by the mesh tool's CTest scripts. Expects QB_MESH and
# OUT_DIR to be set.

# run(<name> <summary regex> <vertices per counted item> <indexed> <args...>):
# the regex's first group counts the items; when indexed, its second group is
# the index count that the "f" lines must carry as triangles.
function(run name summary per_item indexed)
  set(obj ${OUT_DIR}/${name}.obj)
  execute_process(COMMAND ${QB_MESH} ${name} ${ARGN} -o ${obj}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qb_mesh ${name} exited ${rc}: ${out}${err}")
  endif()
  if(NOT out MATCHES "${summary}")
    message(FATAL_ERROR "qb_mesh ${name} printed '${out}'")
  endif()
  set(items ${CMAKE_MATCH_1})
  set(indices ${CMAKE_MATCH_2})
  file(STRINGS ${obj} v_lines REGEX "^v ")
  list(LENGTH v_lines v_count)
  math(EXPR expected "${items} * ${per_item}")
  if(NOT v_count EQUAL expected OR v_count EQUAL 0)
    message(FATAL_ERROR "${name}: ${v_count} v lines for '${out}'")
  endif()
  if(indexed)
    file(STRINGS ${obj} f_lines REGEX "^f ")
    list(LENGTH f_lines f_count)
    math(EXPR f_indices "${f_count} * 3")
    if(NOT f_indices EQUAL indices)
      message(FATAL_ERROR "${name}: ${f_count} f lines for '${out}'")
    endif()
  endif()
endfunction()
