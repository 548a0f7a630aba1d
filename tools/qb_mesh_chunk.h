// The mesh tool's chunk, cloud, poisson and delaunay subcommands. Each takes
// the arguments after its name and returns the process exit code; bad
// arguments are refused with a line on stderr and exit code 2.
#pragma once

int mesh_tool_chunk(int argc, char** argv);
int mesh_tool_cloud(int argc, char** argv);
int mesh_tool_poisson(int argc, char** argv);
int mesh_tool_delaunay(int argc, char** argv);
