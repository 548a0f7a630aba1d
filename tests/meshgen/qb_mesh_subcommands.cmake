# Runs each of qb_mesh's subcommands once: each run must exit 0, print its
# summary line and write an OBJ file whose "v" and "f" lines agree with it;
# a bad argument must exit 2. Called with -DQB_MESH=<tool> -DOUT_DIR=<directory>.
file(MAKE_DIRECTORY ${OUT_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/qb_mesh_run.cmake)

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
