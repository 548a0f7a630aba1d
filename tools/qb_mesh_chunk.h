// The mesh tool's chunk, cloud, poisson and delaunay subcommands. Each takes
// the arguments after its name and returns the process exit code; bad
// arguments are refused with exit code 2 and a line on stderr: the
// subcommand's usage, which names every argument with its range (and which
// qb_mesh list prints).
#pragma once

#include <string>

int mesh_tool_chunk(int argc, char** argv);
int mesh_tool_cloud(int argc, char** argv);
int mesh_tool_poisson(int argc, char** argv);
int mesh_tool_delaunay(int argc, char** argv);
std::string mesh_tool_chunk_usage();
std::string mesh_tool_cloud_usage();
std::string mesh_tool_poisson_usage();
std::string mesh_tool_delaunay_usage();
