# Runs each of qb_mesh's subcommands once: each run must exit 0, print its
# summary line and write an OBJ file whose "v" and "f" lines agree with it;
# a bad argument must exit 2. Called with -DQB_MESH=<tool> -DOUT_DIR=<directory>.
file(MAKE_DIRECTORY ${OUT_DIR})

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

# A land chunk of the seed-0 terrain: faces of both kinds summed.
execute_process(COMMAND ${QB_MESH} chunk 0 0 3 -o ${OUT_DIR}/chunk.obj RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^opaque ([0-9]+) translucent ([0-9]+)\n$")
  message(FATAL_ERROR "qb_mesh chunk exited ${rc}, printed '${out}'")
endif()
math(EXPR quads "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
file(STRINGS ${OUT_DIR}/chunk.obj quad_lines REGEX "^f ")
list(LENGTH quad_lines quad_count)
if(quads EQUAL 0 OR NOT quad_count EQUAL quads)
  message(FATAL_ERROR "chunk: ${quad_count} quads for '${out}'")
endif()

run(cloud "^faces ([0-9]+)\n$" 4 OFF diameter=32 inner=8 scale=3 pos=1,2 capacity=100000)
run(poisson "^points ([0-9]+)\n$" 1 OFF n=100 periodic=1 state=3)
run(delaunay "^points ([0-9]+) indices ([0-9]+)\n$" 1 ON n=120 periodic=0 state=5)

execute_process(COMMAND ${QB_MESH} chunk 0 0 9 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "qb_mesh chunk at level 9 exited ${rc}, not 2")
endif()
message(STATUS "subcommands written")
