# Runs qb_mesh once per listed generator with its defaults: each run must
# exit 0, print its summary line and write a non-empty OBJ file whose "v"
# and "f" lines agree with it. The generators with arguments of their own,
# listed after their heading, are run by qb_mesh_subcommands.cmake. Called
# with -DQB_MESH=<tool> -DOUT_DIR=<directory>.
file(MAKE_DIRECTORY ${OUT_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/qb_mesh_run.cmake)
execute_process(COMMAND ${QB_MESH} list RESULT_VARIABLE rc OUTPUT_VARIABLE listing)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qb_mesh list exited ${rc}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(runs 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "# generators with arguments of their own")
    break()
  endif()
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REGEX MATCH "^[a-z0-9_]+" name "${line}")
  run(${name} "^vertices ([0-9]+) indices ([0-9]+)\n$" 1 ON)
  math(EXPR runs "${runs} + 1")
endforeach()
if(runs EQUAL 0)
  message(FATAL_ERROR "qb_mesh list named no generator")
endif()
message(STATUS "${runs} generators written")
