# Runs each of qb_mesh's subcommands once: each run must exit 0, print its
# summary line and write an OBJ file whose "v" and "f" lines agree with it;
# a bad argument must exit 2 with the subcommand's usage. qb_mesh list names
# them all with every argument (and, for the slow ones, how their time grows),
# and every other generator's parameters with what each takes. Called with
# -DQB_MESH=<tool> -DOUT_DIR=<directory>.
file(MAKE_DIRECTORY ${OUT_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/qb_mesh_run.cmake)

execute_process(COMMAND ${QB_MESH} list RESULT_VARIABLE rc OUTPUT_VARIABLE listing)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qb_mesh list exited ${rc}")
endif()
# Patterns are checked one by one: a CMake list would split them at their
# brackets.
function(expect_listed pattern)
  if(NOT listing MATCHES "${pattern}")
    message(FATAL_ERROR "qb_mesh list does not match '${pattern}':\n${listing}")
  endif()
endfunction()
expect_listed("\nchunk X Y Z [^\n]*-1024\\.\\.1023[^\n]*0\\.\\.7[^\n]*padded=FILE")
expect_listed("\ncloud diameter=0\\.\\.8192 inner=0\\.\\.diameter scale=-32768\\.\\.32767 [^\n]*pos=X,Y [^\n]*capacity=12\\.\\.")
expect_listed("\npoisson n=0\\.\\.20000 .periodic=0.1. .state=0\\.\\.4294967295")
expect_listed("\ndelaunay .n=0\\.\\.20000 [^\n]*points=FILE. .periodic=0.1.")
# The two whose large runs take minutes or hours say how their time grows.
expect_listed("\npoisson [^\n]*; time grows with the square of n: n=[0-9]+ takes about [^\n]*\n")
expect_listed("\ndelaunay [^\n]*; time grows with the cube of n: n=[0-9]+ takes about [^\n]*\n")
expect_listed("\nsegment_tube p0=0,0,0 .x,y,z. p1=0,0,1 .x,y,z. n=8 .0\\.\\.1024. diameter=0\\.5 .a number.\n")
expect_listed("\ncircle radius=1 .a number. levels=4 .0\\.\\.16.\n")

# Every parameter of a generator with defaults says what it takes.
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line STREQUAL "# generators with arguments of their own")
    break()
  endif()
  if(line MATCHES "^#")
    continue()
  endif()
  string(REGEX MATCHALL "=" params "${line}")
  string(REGEX MATCHALL "=[^ ]* \\((a number|x,y,z|x,y|[0-9]+\\.\\.[0-9]+|[^)]*separated by /|a file name, or empty for none)\\)"
         described "${line}")
  list(LENGTH params n_params)
  list(LENGTH described n_described)
  if(NOT n_params EQUAL n_described)
    message(FATAL_ERROR "qb_mesh list leaves a parameter undescribed: ${line}")
  endif()
endforeach()

# The new user's first try names what is missing: cloud without its scale.
execute_process(COMMAND ${QB_MESH} cloud diameter=8 inner=2 RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "^qb_mesh: cloud takes diameter=[^\n]* scale=")
  message(FATAL_ERROR "qb_mesh cloud without scale exited ${rc}: ${err}")
endif()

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
