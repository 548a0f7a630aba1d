// The mesh tool's rows for the buffer generator's shape families. Each run
// sizes its arrays from the count functions, calls the generators with
// first 0 and base 0, and records their results.
#include "tools/qb_mesh.h"

#include "base/qb_util.h"

#include <cstdlib>

namespace {

// Generous for a look at a shape, small enough that no count wraps.
const u32 MAX_COUNT = 1024;
// The bound on the circle's levels, passed to count in place of MAX_COUNT.
const u32 MAX_LEVELS = 16;
// The bound on a voxel block's side. A full block of 64 x 64 x 64 has 262144 cells, so the 24
// vertices a cell that run_voxels_faces reserves come to 6291456, well inside a u32.
const u32 MAX_VOXEL_SIZE = 64;

f32 arg(MeshArgs* a, const char* name)
{
    return mesh_arg_f32(a, name);
}

// The bound is MAX_COUNT unless the caller names another; the callers do so where a narrower type
// or a cubic size needs a different limit.
u32 count(MeshArgs* a, const char* name, u32 max = MAX_COUNT)
{
    return mesh_arg_count(a, name, max);
}

vec3 vec(MeshArgs* a, const char* name)
{
    return mesh_arg_vec3(a, name);
}

// The box bounds x0, x1, y0, y1, z0, z1 that many families share.
struct Box {
    f32 x0, x1, y0, y1, z0, z1;
};

// The initialisers match the fields of Box by position, not by name, so the two lists must keep
// the same order; all six are f32 and a swap would compile without a word.
Box box(MeshArgs* a)
{
    return {arg(a, "x0"), arg(a, "x1"), arg(a, "y0"), arg(a, "y1"), arg(a, "z0"), arg(a, "z1")};
}

// The bound is 255, the largest u8, so that the cast keeps the value: 256 would become 0 and turn
// a set flag into a clear one.
u8 flag(MeshArgs* a, const char* name)
{
    return (u8)count(a, name, 255);
}

// Points into the vector's own storage, so it is asked for only after mesh_reserve has sized the
// mesh, and it is stale once the vector is resized.
vec3* positions(MeshOutput* out)
{
    return out->positions.data();
}

// The reserve comes before the pointer is taken, since growing the vector could move its storage.
// A shape whose run function never calls this asks for no normals.
vec3* normals(MeshOutput* out)
{
    mesh_reserve_normals(out);
    return out->normals.data();
}

// Like positions, good only between mesh_reserve and the next resize of the vector.
u32* indices(MeshOutput* out)
{
    return out->indices.data();
}

// Copies 4-float elements into vec3 attributes (x, y, z).
void take_xyz(const std::vector<f32>& four, std::vector<vec3>* into)
{
    // The destination's size drives the loop, so four must hold at least 4 * into->size() floats.
    // The fourth float of each element is dropped: element 1 takes four[4], four[5] and four[6]
    // and skips four[7].
    for (size_t i = 0; i < into->size(); i++)
        (*into)[i] = {four[4 * i], four[4 * i + 1], four[4 * i + 2]};
}

// ---------------------------------------------------------------------------
// Segment tube, triangle, quads, grid.

void run_segment_tube(MeshArgs* a, MeshOutput* out)
{
    // The end points and n are read once, up front, because several generator calls take them: the
    // positions, normals and indices agree only when they are given the same values. The diameter
    // goes to the positions alone and is read in that call.
    vec3 p0 = vec(a, "p0"), p1 = vec(a, "p1");
    u32 n = count(a, "n");
    // The reserve must come before the first generator call, which writes through a bare pointer
    // with no length, and must use the same n as the calls below.
    mesh_reserve(out, buffgen_segment_tube_vertex_count(n), buffgen_segment_tube_index_count(n));
    mesh_vertices_written(out,
                          buffgen_segment_tube_positions(&p0, &p1, n, arg(a, "diameter"), positions(out), 0));
    mesh_attribute_written(out, buffgen_segment_tube_normals(&p0, &p1, n, normals(out), 0));
    mesh_indices_written(out, buffgen_segment_tube_indices(n, indices(out), 0, 0));
}

// The parameter is unnamed because the triangle's row has no arguments; its generators are given
// nothing but the destination and offsets.
void run_triangle(MeshArgs*, MeshOutput* out)
{
    mesh_reserve(out, buffgen_triangle_vertex_count(), buffgen_triangle_index_count());
    mesh_vertices_written(out, buffgen_triangle_positions(positions(out), 0));
    mesh_indices_written(out, buffgen_triangle_indices(indices(out), 0, 0));
}

void run_quad(MeshArgs* a, MeshOutput* out)
{
    // By the row's defaults a to b is the top edge and c to d the bottom one, so the corners go
    // row by row and not round the outline.
    vec3 pa = vec(a, "a"), pb = vec(a, "b"), pc = vec(a, "c"), pd = vec(a, "d");
    mesh_reserve(out, buffgen_quad_vertex_count(), buffgen_quad_index_count());
    mesh_vertices_written(out, buffgen_quad_positions(&pa, &pb, &pc, &pd, positions(out), 0));
    mesh_attribute_written(out, buffgen_quad_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_quad_indices(indices(out), 0, 0));
}

// Differs from run_quad only in the positions call; the counts, normals and indices are the same
// functions, so both position generators have to put out their corners in the same order.
void run_quad_rect(MeshArgs* a, MeshOutput* out)
{
    mesh_reserve(out, buffgen_quad_vertex_count(), buffgen_quad_index_count());
    mesh_vertices_written(out, buffgen_quad_rect_positions(arg(a, "x0"), arg(a, "x1"), arg(a, "y0"),
                                                           arg(a, "y1"), positions(out), 0));
    mesh_attribute_written(out, buffgen_quad_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_quad_indices(indices(out), 0, 0));
}

void run_quad_triangles2(MeshArgs* a, MeshOutput* out)
{
    // The generator writes vec2 points, which cannot go straight into the vec3 positions, so they
    // are collected here first: two triangles of three corners each, 6 in all.
    std::vector<vec2> flat(6);
    // No indices are reserved, as the corners already stand in drawing order with the shared ones
    // repeated.
    mesh_reserve(out, 6, 0);
    mesh_vertices_written(
        out, buffgen_quad_triangles2(arg(a, "x0"), arg(a, "x1"), arg(a, "y0"), arg(a, "y1"), flat.data(), 0));
    // Lifts the flat points into the plane z = 0.
    for (size_t i = 0; i < flat.size(); i++)
        out->positions[i] = {flat[i].x, flat[i].y, 0.0f};
    // With no index buffer, the faces value tells how to read the vertices: in threes.
    out->faces = MeshFaces::Triangles;
    // Set by hand, since mesh_indices_written is not called here; 6 corners stand for the 6
    // indices an indexed form of the two triangles would have.
    out->index_result = (u32)flat.size();
}

void run_grid(MeshArgs* a, MeshOutput* out)
{
    // This family takes nx before ny in its calls, while rect_grid and its relatives take ny
    // first. Both are u32, so a swap would compile and show only on a grid that is not square.
    u32 nx = count(a, "nx"), ny = count(a, "ny");
    mesh_reserve(out, buffgen_grid_vertex_count(nx, ny), buffgen_grid_index_count(nx, ny));
    mesh_vertices_written(out, buffgen_grid_positions(nx, ny, arg(a, "x0"), arg(a, "x1"), arg(a, "y0"),
                                                      arg(a, "y1"), positions(out), 0));
    mesh_indices_written(out, buffgen_grid_indices(nx, ny, indices(out), 0, 0));
}

// ---------------------------------------------------------------------------
// Boxes.

void run_box8(MeshArgs* a, MeshOutput* out)
{
    // Only the positions depend on the bounds; the counts, corner normals and indices are the same
    // for any box.
    Box b = box(a);
    mesh_reserve(out, buffgen_box8_vertex_count(), buffgen_box8_index_count());
    mesh_vertices_written(out, buffgen_box8_positions(b.x0, b.x1, b.y0, b.y1, b.z0, b.z1, positions(out), 0));
    mesh_attribute_written(out, buffgen_box8_corner_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_box8_indices(indices(out), 0, 0));
}

void run_beam(MeshArgs* a, MeshOutput* out)
{
    // The normals are given the end points as well as the positions, but not the width: they
    // depend on where the beam runs and not on how thick it is.
    vec3 p0 = vec(a, "p0"), p1 = vec(a, "p1");
    mesh_reserve(out, buffgen_beam_vertex_count(), buffgen_beam_index_count());
    mesh_vertices_written(out, buffgen_beam_positions(&p0, &p1, arg(a, "width"), positions(out), 0));
    mesh_attribute_written(out, buffgen_beam_normals(&p0, &p1, normals(out), 0));
    mesh_indices_written(out, buffgen_beam_indices(indices(out), 0, 0));
}

void run_capbox(MeshArgs* a, MeshOutput* out)
{
    // The flags are read first because they decide the counts, and the same pair goes to the
    // positions, normals, texture coordinates and indices. Different flags in one of those calls
    // would put the arrays out of step with the reserve.
    u8 top = flag(a, "top"), bottom = flag(a, "bottom");
    Box b = box(a);
    mesh_reserve(out, buffgen_capbox_vertex_count(top, bottom), buffgen_capbox_index_count(top, bottom));
    mesh_vertices_written(
        out, buffgen_capbox_positions(top, bottom, b.x0, b.x1, b.y0, b.y1, b.z0, b.z1, positions(out), 0));
    mesh_attribute_written(out, buffgen_capbox_normals(top, bottom, normals(out), 0));
    // One vec2 per vertex, sized from the positions that mesh_reserve has made; the generator
    // cannot write into the mesh directly, whose texcoords hold three floats.
    std::vector<vec2> uv(out->positions.size());
    mesh_attribute_written(out, buffgen_capbox_texcoords(top, bottom, uv.data(), 0));
    // The 2 records that only two of the three floats carry meaning; the third is filled with 0
    // below.
    mesh_reserve_texcoords(out, 2);
    for (size_t i = 0; i < uv.size(); i++)
        out->texcoords[i] = {uv[i].x, uv[i].y, 0.0f};
    mesh_indices_written(out, buffgen_capbox_indices(top, bottom, indices(out), 0, 0));
}

void run_cube(MeshArgs* a, MeshOutput* out)
{
    // Follows run_box8 step for step with the cube's own generators; the bounds reach only the
    // positions.
    Box b = box(a);
    mesh_reserve(out, buffgen_cube_vertex_count(), buffgen_cube_index_count());
    mesh_vertices_written(out, buffgen_cube_positions(b.x0, b.x1, b.y0, b.y1, b.z0, b.z1, positions(out), 0));
    mesh_attribute_written(out, buffgen_cube_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_cube_indices(indices(out), 0, 0));
}

void run_wirebox(MeshArgs* a, MeshOutput* out)
{
    Box b = box(a);
    mesh_reserve(out, buffgen_wirebox_vertex_count(), buffgen_wirebox_index_count());
    // The extra t goes to the positions alone, so changing it moves vertices but leaves the
    // counts, normals and indices as they are.
    mesh_vertices_written(
        out, buffgen_wirebox_positions(arg(a, "t"), b.x0, b.x1, b.y0, b.y1, b.z0, b.z1, positions(out), 0));
    mesh_attribute_written(out, buffgen_wirebox_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_wirebox_indices(indices(out), 0, 0));
}

void run_frame(MeshArgs* a, MeshOutput* out)
{
    Box b = box(a);
    mesh_reserve(out, buffgen_frame_vertex_count(), buffgen_frame_index_count());
    // Takes s besides t, ahead of the bounds. All eight are f32, so their order in this call is
    // what keeps them apart.
    mesh_vertices_written(out, buffgen_frame_positions(arg(a, "t"), arg(a, "s"), b.x0, b.x1, b.y0, b.y1, b.z0,
                                                       b.z1, positions(out), 0));
    mesh_attribute_written(out, buffgen_frame_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_frame_indices(indices(out), 0, 0));
}

// ---------------------------------------------------------------------------
// Corner frame, frustum, prism, cube corners, bevelled box.

void run_corner_frame(MeshArgs* a, MeshOutput* out)
{
    // The counts take no arguments, so the reserve needs nothing read beforehand, and the three
    // arguments are read inside the positions call.
    mesh_reserve(out, buffgen_corner_frame_vertex_count(), buffgen_corner_frame_index_count());
    mesh_vertices_written(
        out, buffgen_corner_frame_positions(arg(a, "t"), arg(a, "s"), arg(a, "L"), positions(out), 0));
    mesh_attribute_written(out, buffgen_corner_frame_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_corner_frame_indices(indices(out), 0, 0));
}

void run_corner_piece(MeshArgs* a, MeshOutput* out)
{
    mesh_reserve(out, buffgen_corner_piece_vertex_count(), buffgen_corner_piece_index_count());
    mesh_vertices_written(out, buffgen_corner_piece_positions(arg(a, "t"), arg(a, "c"), positions(out), 0));
    mesh_attribute_written(out, buffgen_corner_piece_normals(normals(out), 0));
    // The flip flag enters only here: it can change the index data but neither the positions nor
    // the normals, which are written without it.
    mesh_indices_written(out, buffgen_corner_piece_indices(flag(a, "flip"), indices(out), 0, 0));
}

void run_frustum(MeshArgs* a, MeshOutput* out)
{
    // Read into locals because the positions and the normals both take the four values; near and
    // far go to the positions alone, so moving those planes leaves the normals unchanged.
    f32 a0 = arg(a, "a0"), a1 = arg(a, "a1"), a2 = arg(a, "a2"), a3 = arg(a, "a3");
    mesh_reserve(out, buffgen_frustum_vertex_count(), buffgen_frustum_index_count());
    mesh_vertices_written(
        out, buffgen_frustum_positions(a0, a1, a2, a3, arg(a, "near"), arg(a, "far"), positions(out), 0));
    mesh_attribute_written(out, buffgen_frustum_normals(a0, a1, a2, a3, normals(out), 0));
    mesh_indices_written(out, buffgen_frustum_indices(indices(out), 0, 0));
}

void run_prism(MeshArgs* a, MeshOutput* out)
{
    // The three corners are passed by address, so they have to be named locals and not
    // temporaries. This family records no normals.
    vec3 pa = vec(a, "a"), pb = vec(a, "b"), pc = vec(a, "c");
    mesh_reserve(out, buffgen_prism_vertex_count(), buffgen_prism_index_count());
    mesh_vertices_written(out,
                          buffgen_prism_positions(&pa, &pb, &pc, arg(a, "thickness"), positions(out), 0));
    mesh_indices_written(out, buffgen_prism_indices(indices(out), 0, 0));
}

void run_cube8(MeshArgs* a, MeshOutput* out)
{
    // Borrows the counts, corner normals and indices of box8 and replaces only the positions,
    // computed from a centre and a half size. It works only while buffgen_cube8_positions puts out
    // its corners in the order of buffgen_box8_positions.
    vec3 centre = vec(a, "centre");
    mesh_reserve(out, buffgen_box8_vertex_count(), buffgen_box8_index_count());
    mesh_vertices_written(out, buffgen_cube8_positions(&centre, arg(a, "half"), positions(out), 0));
    mesh_attribute_written(out, buffgen_box8_corner_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_box8_indices(indices(out), 0, 0));
}

void run_bevel_box(MeshArgs* a, MeshOutput* out)
{
    // The bevel follows the six bounds in the call, and it changes neither the counts nor the
    // indices, which are generated without it.
    Box b = box(a);
    mesh_reserve(out, buffgen_bevel_box_vertex_count(), buffgen_bevel_box_index_count());
    mesh_vertices_written(out, buffgen_bevel_box_positions(b.x0, b.x1, b.y0, b.y1, b.z0, b.z1,
                                                           arg(a, "bevel"), positions(out), 0));
    mesh_indices_written(out, buffgen_bevel_box_indices(indices(out), 0, 0));
}

// ---------------------------------------------------------------------------
// Disc, circle, lathe, apex rings, random triangles, axes, path tube.

void run_disc(MeshArgs* a, MeshOutput* out)
{
    // The radius is a vector here, not a length as in the circle or sphere: the row's default
    // 1,0,0 gives it a direction as well as a size.
    vec3 centre = vec(a, "centre"), radius = vec(a, "radius"), axis = vec(a, "axis");
    u32 n = count(a, "n");
    mesh_reserve(out, buffgen_disc_vertex_count(n), buffgen_disc_index_count(n));
    mesh_vertices_written(out, buffgen_disc_positions(&centre, &radius, &axis, n, positions(out), 0));
    mesh_indices_written(out, buffgen_disc_indices(n, indices(out), 0, 0));
}

void run_circle(MeshArgs* a, MeshOutput* out)
{
    // The levels set the counts, hence their own smaller bound, MAX_LEVELS.
    u32 levels = count(a, "levels", MAX_LEVELS);
    mesh_reserve(out, buffgen_circle_vertex_count(levels), buffgen_circle_index_count(levels));
    // The row has no centre argument; 0 goes in the place where run_sphere passes the address of
    // its centre. The torus, annulus and ring do the same.
    mesh_vertices_written(out, buffgen_circle_positions(0, arg(a, "radius"), levels, positions(out), 0));
    mesh_indices_written(out, buffgen_circle_indices(levels, indices(out), 0, 0));
}

void run_lathe(MeshArgs* a, MeshOutput* out)
{
    std::vector<vec3> profile = mesh_arg_vec3_list(a, "profile");
    // The length of a list does not pass through count, so it is checked here against the same
    // bound. The check comes before the cast to u32 and before the length enters the count
    // functions.
    if (profile.size() > MAX_COUNT)
        mesh_usage_error("profile has more than %u points", MAX_COUNT);
    // np counts the points of the profile and comes from the list itself, so the row has no
    // argument for it: its default profile has 3 points and ns is 12.
    u32 np = (u32)profile.size(), ns = count(a, "ns");
    mesh_reserve(out, buffgen_lathe_vertex_count(np, ns), buffgen_lathe_index_count(np, ns));
    mesh_vertices_written(
        out, buffgen_lathe_positions(arg(a, "z0"), arg(a, "z1"), profile.data(), np, ns, positions(out), 0));
    mesh_indices_written(out, buffgen_lathe_indices(np, ns, indices(out), 0, 0));
}

void run_apex_rings(MeshArgs* a, MeshOutput* out)
{
    u32 n = count(a, "n"), m = count(a, "m");
    std::vector<vec3> rings = mesh_arg_vec3_list(a, "rings");
    std::vector<f32> drops = mesh_arg_f32_list(a, "drops");
    // The generator gets bare pointers and reads as many elements as n and m tell it, so both
    // lists must match exactly before the call. The row's default n=4 m=2 needs 8 points, two
    // rings of four, and 2 drops. The cast makes the product a size_t like the size it is compared
    // with; with both counts at most 1024 the plain n * m in the message stays at or below 1048576
    // and cannot wrap.
    if (rings.size() != (size_t)n * m || drops.size() != m)
        mesh_usage_error("rings needs n*m = %u points and drops m = %u values", n * m, m);
    vec3 apex = vec(a, "apex");
    mesh_reserve(out, buffgen_apex_rings_vertex_count(n, m), buffgen_apex_rings_index_count(n, m));
    mesh_vertices_written(
        out, buffgen_apex_rings_positions(n, m, rings.data(), drops.data(), &apex, positions(out), 0));
    mesh_indices_written(out, buffgen_apex_rings_indices(n, m, indices(out), 0, 0));
}

void run_random_tris(MeshArgs* a, MeshOutput* out)
{
    u32 n = count(a, "n");
    mesh_reserve(out, buffgen_random_tris_vertex_count(n), buffgen_random_tris_index_count(n));
    mesh_vertices_written(out, buffgen_random_tris_positions(arg(a, "scale"), n, positions(out), 0));
    // The indices come from the general sequential generator and not from one of this family's
    // own, so what it writes for n has to agree with buffgen_random_tris_index_count(n), which
    // sized the array.
    mesh_indices_written(out, buffgen_sequential_indices(n, indices(out), 0, 0));
}

void run_axes(MeshArgs* a, MeshOutput* out)
{
    mesh_reserve(out, buffgen_axes_vertex_count(), buffgen_axes_index_count());
    // The only argument, w, goes to the positions; the corner normals and indices are fixed.
    mesh_vertices_written(out, buffgen_axes_positions(arg(a, "w"), positions(out), 0));
    mesh_attribute_written(out, buffgen_axes_corner_normals(normals(out), 0));
    mesh_indices_written(out, buffgen_axes_indices(indices(out), 0, 0));
}

void run_tube_path(MeshArgs* a, MeshOutput* out)
{
    std::vector<vec3> points = mesh_arg_vec3_list(a, "points");
    // Checked here for the same reason as the lathe's profile: the list's length stands in for a
    // count argument.
    if (points.size() > MAX_COUNT)
        mesh_usage_error("points has more than %u points", MAX_COUNT);
    u32 n = (u32)points.size();
    // The positions and indices calls below take no first or base, unlike the other families, so
    // this generator fills its arrays from the start.
    mesh_reserve(out, buffgen_tube_path_vertex_count(n), buffgen_tube_path_index_count(n));
    mesh_vertices_written(out,
                          buffgen_tube_path_positions(arg(a, "diameter"), points.data(), n, positions(out)));
    mesh_indices_written(out, buffgen_tube_path_indices(n, indices(out)));
}

// ---------------------------------------------------------------------------
// Grids.

void run_rect_grid(MeshArgs* a, MeshOutput* out)
{
    // The count functions, positions and indices of this family agree on ny before nx; keep that
    // order when adding a call.
    u32 ny = count(a, "ny"), nx = count(a, "nx");
    mesh_reserve(out, buffgen_rect_grid_vertex_count(ny, nx), buffgen_rect_grid_index_count(ny, nx));
    mesh_vertices_written(out,
                          buffgen_rect_grid_positions(arg(a, "x0"), arg(a, "x1"), arg(a, "y0"), arg(a, "y1"),
                                                      arg(a, "z"), ny, nx, positions(out), 0));
    mesh_indices_written(out, buffgen_rect_grid_indices(ny, nx, indices(out), 0, 0));
}

void run_rect_grid2(MeshArgs* a, MeshOutput* out)
{
    // The same arguments and defaults as run_rect_grid, so the two layouts can be compared side by
    // side; only the generators, with their own counts, differ.
    u32 ny = count(a, "ny"), nx = count(a, "nx");
    mesh_reserve(out, buffgen_rect_grid2_vertex_count(ny, nx), buffgen_rect_grid2_index_count(ny, nx));
    mesh_vertices_written(out,
                          buffgen_rect_grid2_positions(arg(a, "x0"), arg(a, "x1"), arg(a, "y0"), arg(a, "y1"),
                                                       arg(a, "z"), ny, nx, positions(out), 0));
    mesh_indices_written(out, buffgen_rect_grid2_indices(ny, nx, indices(out), 0, 0));
}

void run_quad_grid(MeshArgs* a, MeshOutput* out)
{
    // By the row's defaults A to B is the left edge and C to D the right one, so B and C lie on a
    // diagonal. Giving the corners in order round the outline would make a crossed surface.
    vec3 A = vec(a, "A"), B = vec(a, "B"), C = vec(a, "C"), D = vec(a, "D");
    u32 nr = count(a, "nr"), nc = count(a, "nc");
    mesh_reserve(out, buffgen_quad_grid_vertex_count(nr, nc), buffgen_quad_grid_index_count(nr, nc));
    mesh_vertices_written(out, buffgen_quad_grid_positions(&A, &B, &C, &D, nr, nc, positions(out), 0));
    mesh_indices_written(out, buffgen_quad_grid_indices(nr, nc, indices(out), 0, 0));
}

void run_quad_grid2(MeshArgs* a, MeshOutput* out)
{
    vec3 A = vec(a, "A"), B = vec(a, "B"), C = vec(a, "C"), D = vec(a, "D");
    // nr and nc replace the ny and nx of the rectangular grids and are passed in that order
    // throughout.
    u32 nr = count(a, "nr"), nc = count(a, "nc");
    mesh_reserve(out, buffgen_quad_grid2_vertex_count(nr, nc), buffgen_quad_grid2_index_count(nr, nc));
    mesh_vertices_written(out, buffgen_quad_grid2_positions(&A, &B, &C, &D, nr, nc, positions(out), 0));
    mesh_indices_written(out, buffgen_quad_grid2_indices(nr, nc, indices(out), 0, 0));
}

void run_cells(MeshArgs* a, MeshOutput* out)
{
    u32 ny = count(a, "ny"), nx = count(a, "nx");
    // The argument order changes within this function: the count functions take nx, ny while the
    // positions and indices take ny, nx. The compiler cannot tell them apart, so each call has to
    // be checked by hand.
    mesh_reserve(out, buffgen_cells_vertex_count(nx, ny), buffgen_cells_index_count(nx, ny));
    mesh_vertices_written(out, buffgen_cells_positions(arg(a, "x0"), arg(a, "x1"), arg(a, "y0"), arg(a, "y1"),
                                                       arg(a, "w"), arg(a, "h"), ny, nx, positions(out), 0));
    mesh_indices_written(out, buffgen_cells_indices(ny, nx, indices(out), 0, 0));
}

// The regions come from the command line: each must lie inside the level it
// refines and keep an inner cell each way, which the library leaves to its
// caller.
std::vector<RefineRegion> refine_regions(MeshArgs* a, u32 ny, u32 nx)
{
    std::vector<RefineRegion> regions;
    // The size of the level that the next region refines, starting with the base grid; the end of
    // the loop replaces it with the size of the level just made. The regions must therefore be
    // listed from the coarsest to the finest.
    u32 nc = nx, nr = ny;
    for (const std::vector<f32>& r : mesh_arg_tuple_list(a, "regions", 4)) {
        // Written as a negated range so that a NaN, which fails any comparison, is refused too.
        // The range is tested before the cast because converting a float outside the range of u32
        // is undefined. The last test refuses fractions: 2.5 casts to 2, which is not 2.5.
        for (f32 v : r)
            if (!(v >= 0.0f && v < (f32)MAX_COUNT && v == (f32)(u32)v))
                mesh_usage_error("regions: %g is not a cell number", (double)v);
        // The four numbers come in the order c0, r0, c1, r1: first column, first row, last column,
        // last row.
        RefineRegion g = {(u32)r[0], (u32)r[1], (u32)r[2], (u32)r[3]};
        // The last cells are inclusive, so c1 must be below nc. The test adds 2 to c0 instead of
        // subtracting from c1, which would wrap when c1 is the smaller; the numbers are below
        // 1024, so the sum cannot overflow. In the default 4 x 4 grid, 0,0,3,3 passes, since 3 < 4
        // and 0 + 2 <= 3.
        if (g.c1 >= nc || g.r1 >= nr || g.c0 + 2 > g.c1 || g.r0 + 2 > g.r1)
            mesh_usage_error("region %u,%u,%u,%u does not fit its %u x %u level with an inner cell", g.c0,
                             g.r0, g.c1, g.r1, nc, nr);
        regions.push_back(g);
        // The cells strictly between the first and last are split in two each way. From 0,0,3,3
        // that is 3 - 0 - 1 = 2 inner cells, so the next level is 4 x 4 again. The check above
        // keeps the difference at 2 or more, so this cannot wrap or reach 0.
        nc = 2 * (g.c1 - g.c0 - 1);
        nr = 2 * (g.r1 - g.r0 - 1);
        // Halving cells can outgrow the limit on the first step: a region 0 to 1023 of a 1024-cell
        // level gives 2 * 1022 = 2044. Stopping here bounds the size of each level, though nothing
        // here limits how many there are.
        if (nc > MAX_COUNT || nr > MAX_COUNT)
            mesh_usage_error("regions refine beyond %u cells", MAX_COUNT);
    }
    return regions;
}

void run_refined_grid(MeshArgs* a, MeshOutput* out)
{
    u32 ny = count(a, "ny"), nx = count(a, "nx");
    std::vector<RefineRegion> regions = refine_regions(a, ny, nx);
    // The base grid is a level too, so an empty region list still gives one level, and
    // regions.data() holds levels - 1 entries.
    u32 levels = (u32)regions.size() + 1;
    mesh_reserve(out, buffgen_refined_grid_vertex_count(ny, nx, regions.data(), levels),
                 buffgen_refined_grid_index_count(ny, nx, regions.data(), levels));
    mesh_vertices_written(out, buffgen_refined_grid_positions(arg(a, "x0"), arg(a, "x1"), arg(a, "y0"),
                                                              arg(a, "y1"), arg(a, "z"), ny, nx,
                                                              regions.data(), levels, positions(out), 0));
    // Recorded with mesh_indices_within_reserve and not mesh_indices_written: the reserved number
    // is treated as a limit for this family, not as an exact total.
    mesh_indices_within_reserve(
        out, buffgen_refined_grid_indices(ny, nx, regions.data(), levels, indices(out), 0, 0));
}

void run_refined_quad(MeshArgs* a, MeshOutput* out)
{
    // The corners follow the pattern of the quad grids: by the defaults c0 to c1 is the left edge
    // and c2 to c3 the right one.
    vec3 c0 = vec(a, "c0"), c1 = vec(a, "c1"), c2 = vec(a, "c2"), c3 = vec(a, "c3");
    u32 ny = count(a, "ny"), nx = count(a, "nx");
    // The regions are checked against the same ny and nx that the generators get; they count
    // cells, so the shape of the quad plays no part.
    std::vector<RefineRegion> regions = refine_regions(a, ny, nx);
    u32 levels = (u32)regions.size() + 1;
    mesh_reserve(out, buffgen_refined_quad_vertex_count(ny, nx, regions.data(), levels),
                 buffgen_refined_quad_index_count(ny, nx, regions.data(), levels));
    mesh_vertices_written(out, buffgen_refined_quad_positions(&c0, &c1, &c2, &c3, ny, nx, regions.data(),
                                                              levels, positions(out), 0));
    mesh_indices_within_reserve(
        out, buffgen_refined_quad_indices(ny, nx, regions.data(), levels, indices(out), 0, 0));
}

// ---------------------------------------------------------------------------
// Solids of revolution.

void run_sphere(MeshArgs* a, MeshOutput* out)
{
    vec3 centre = vec(a, "centre");
    // Rings and segments fix the counts and indices; the centre and radius only move the vertices.
    u32 rings = count(a, "rings"), segments = count(a, "segments");
    mesh_reserve(out, buffgen_sphere_vertex_count(rings, segments),
                 buffgen_sphere_index_count(rings, segments));
    mesh_vertices_written(
        out, buffgen_sphere_positions(&centre, arg(a, "radius"), rings, segments, positions(out), 0));
    mesh_indices_written(out, buffgen_sphere_indices(rings, segments, indices(out), 0, 0));
}

void run_torus(MeshArgs* a, MeshOutput* out)
{
    // n and m keep this order in the counts, positions and indices. The index call takes one
    // trailing offset where most families take two, as the annulus and ring do.
    u32 n = count(a, "n"), m = count(a, "m");
    mesh_reserve(out, buffgen_torus_vertex_count(n, m), buffgen_torus_index_count(n, m));
    mesh_vertices_written(out, buffgen_torus_positions(0, arg(a, "inner_radius"), arg(a, "outer_radius"), n,
                                                       m, positions(out), 0));
    mesh_indices_written(out, buffgen_torus_indices(n, m, indices(out), 0));
}

void run_annulus(MeshArgs* a, MeshOutput* out)
{
    // Both radii go to the positions only, inner before outer.
    u32 n = count(a, "n");
    mesh_reserve(out, buffgen_annulus_vertex_count(n), buffgen_annulus_index_count(n));
    mesh_vertices_written(out, buffgen_annulus_positions(0, arg(a, "inner_radius"), arg(a, "outer_radius"), n,
                                                         positions(out), 0));
    mesh_indices_written(out, buffgen_annulus_indices(n, indices(out), 0));
}

void run_ring(MeshArgs* a, MeshOutput* out)
{
    // The arguments of the annulus plus a height, which stands after the radii and before n in the
    // call.
    u32 n = count(a, "n");
    mesh_reserve(out, buffgen_ring_vertex_count(n), buffgen_ring_index_count(n));
    mesh_vertices_written(out, buffgen_ring_positions(0, arg(a, "inner_radius"), arg(a, "outer_radius"),
                                                      arg(a, "height"), n, positions(out), 0));
    mesh_indices_written(out, buffgen_ring_indices(n, indices(out), 0));
}

void run_cylinder(MeshArgs* a, MeshOutput* out)
{
    // Takes the same arguments as run_tube, but records no normals.
    vec3 centre = vec(a, "centre");
    u32 n = count(a, "n");
    mesh_reserve(out, buffgen_cylinder_vertex_count(n), buffgen_cylinder_index_count(n));
    mesh_vertices_written(
        out, buffgen_cylinder_positions(&centre, arg(a, "radius"), arg(a, "height"), n, positions(out), 0));
    mesh_indices_written(out, buffgen_cylinder_indices(n, indices(out), 0, 0));
}

void run_tube(MeshArgs* a, MeshOutput* out)
{
    // The normals are given n alone, so they do not depend on the radius, height or centre.
    vec3 centre = vec(a, "centre");
    u32 n = count(a, "n");
    mesh_reserve(out, buffgen_tube_vertex_count(n), buffgen_tube_index_count(n));
    mesh_vertices_written(
        out, buffgen_tube_positions(&centre, arg(a, "radius"), arg(a, "height"), n, positions(out), 0));
    mesh_attribute_written(out, buffgen_tube_normals(n, normals(out), 0));
    mesh_indices_written(out, buffgen_tube_indices(n, indices(out), 0, 0));
}

void run_bevel_cylinder(MeshArgs* a, MeshOutput* out)
{
    // The bevel joins radius and height in the positions call; n alone decides the counts and
    // indices.
    vec3 centre = vec(a, "centre");
    u32 n = count(a, "n");
    mesh_reserve(out, buffgen_bevel_cylinder_vertex_count(n), buffgen_bevel_cylinder_index_count(n));
    mesh_vertices_written(out, buffgen_bevel_cylinder_positions(&centre, arg(a, "radius"), arg(a, "height"),
                                                                arg(a, "bevel"), n, positions(out), 0));
    mesh_indices_written(out, buffgen_bevel_cylinder_indices(n, indices(out), 0, 0));
}

void run_drop(MeshArgs* a, MeshOutput* out)
{
    // The size scales nothing but the positions: the normals and indices are made from n and m.
    u32 n = count(a, "n"), m = count(a, "m");
    mesh_reserve(out, buffgen_drop_vertex_count(n, m), buffgen_drop_index_count(n, m));
    mesh_vertices_written(out, buffgen_drop_positions(arg(a, "size"), n, m, positions(out), 0));
    mesh_attribute_written(out, buffgen_drop_normals(n, m, normals(out), 0));
    mesh_indices_written(out, buffgen_drop_indices(n, m, indices(out), 0, 0));
}

// ---------------------------------------------------------------------------
// Voxel boxes, shell, cursor, cube pair, plate.

// The padded grid of grid=FILE, which must hold exactly (a+2)(b+2)(c+2)
// bytes; by default the whole block is filled.
std::vector<u8> voxel_grid(MeshArgs* a, u32 na, u32 nb, u32 nc)
{
    // The cast on the first factor makes the whole product a size_t. The 2 added each way is a
    // border one cell thick on either side, so a 2 x 2 x 2 block takes 4 * 4 * 4 = 64 bytes.
    size_t size = (size_t)(na + 2) * (nb + 2) * (nc + 2);
    std::string path = mesh_arg_text(a, "grid");
    if (path.empty()) {
        std::vector<u8> grid(size, 0);
        // z runs fastest, then y, then x, and the 1 added to each skips the border, which stays 0.
        // In a 2 x 2 x 2 block the first cell lands at 1 + 4 * (1 + 4 * 1) = 21 and the last at 2
        // + 4 * (2 + 4 * 2) = 42. A grid file needs the same layout.
        for (u32 x = 0; x < na; x++)
            for (u32 y = 0; y < nb; y++)
                for (u32 z = 0; z < nc; z++)
                    grid[(z + 1) + (size_t)(nc + 2) * ((y + 1) + (size_t)(nb + 2) * (x + 1))] = 1;
        return grid;
    }
    u8* bytes = nullptr;
    u64 n = 0;
    // The code below relies on mesh_usage_error not returning, as the bytes are used without a
    // further check.
    if (!util_file_read(path.c_str(), &bytes, &n))
        mesh_usage_error("cannot read grid %s", path.c_str());
    // The bytes are copied into a vector and the buffer, which this function owns after the read,
    // is released at once, before the size check can end the run.
    std::vector<u8> grid(bytes, bytes + n);
    free(bytes);
    // The generators get a bare pointer and work out the extent from a, b and c, so a shorter file
    // would be read past its end; a longer one is refused as well, since it was made for other
    // sizes.
    if (grid.size() != size)
        mesh_usage_error("grid %s holds %zu bytes, not (a+2)(b+2)(c+2) = %zu", path.c_str(), grid.size(),
                         size);
    return grid;
}

// The arguments that both voxel rows share. The grid is owned here, so the struct has to outlive
// the pointers taken from it.
struct VoxelArgs {
    u32 a, b, c;
    f32 s;
    std::vector<u8> grid;
};

VoxelArgs voxel_args(MeshArgs* a)
{
    VoxelArgs v;
    // The three sizes must be read before the grid, whose expected length is computed from them.
    v.a = count(a, "a", MAX_VOXEL_SIZE);
    v.b = count(a, "b", MAX_VOXEL_SIZE);
    v.c = count(a, "c", MAX_VOXEL_SIZE);
    v.s = arg(a, "s");
    v.grid = voxel_grid(a, v.a, v.b, v.c);
    return v;
}

void run_voxels(MeshArgs* a, MeshOutput* out)
{
    VoxelArgs v = voxel_args(a);
    const u8* g = v.grid.data();
    // Unlike the plain boxes, the counts depend on the contents of the grid as well as its size,
    // so the same unchanged grid goes to each call.
    mesh_reserve(out, buffgen_voxels_vertex_count(v.a, v.b, v.c, g),
                 buffgen_voxels_index_count(v.a, v.b, v.c, g));
    mesh_vertices_written(out, buffgen_voxels_positions(v.a, v.b, v.c, g, v.s, positions(out), 0));
    mesh_attribute_written(out, buffgen_voxels_normals(v.a, v.b, v.c, g, normals(out), 0));
    mesh_indices_written(out, buffgen_voxels_indices(v.a, v.b, v.c, g, indices(out), 0, 0));
}

// Exposed faces have no count function: at most six per filled cell.
void run_voxels_faces(MeshArgs* a, MeshOutput* out)
{
    VoxelArgs v = voxel_args(a);
    const u8* g = v.grid.data();
    // The upper bound in vertices: four for each of six faces. The default block has 8 filled
    // cells, so 8 * 24 = 192 vertices are reserved, while only the 24 faces on its outside, 96
    // vertices, are exposed.
    mesh_reserve(out, 6 * 4 * buffgen_voxels_count(v.a, v.b, v.c, g), 0);
    u32 written = buffgen_voxels_faces(v.a, v.b, v.c, g, v.s, positions(out), normals(out), 0);
    // Cuts the unused tail off both arrays, so that the positions and normals have the same length
    // and no unwritten vertices are left in the mesh. It has to follow the generator call, whose
    // result is the real length.
    out->positions.resize(written);
    out->normals.resize(written);
    mesh_vertices_written(out, written);
    // The vertices are read in fours, without an index buffer.
    out->faces = MeshFaces::Quads;
    // The number of indices the quads would need as two triangles each: 96 vertices are 24 quads,
    // and 24 * 6 = 144.
    out->index_result = written / 4 * 6;
}

void run_shell(MeshArgs* a, MeshOutput* out)
{
    // The shell needs no grid: its counts follow from the three sizes. The cell size s reaches
    // only the positions.
    u32 na = count(a, "a", MAX_VOXEL_SIZE), nb = count(a, "b", MAX_VOXEL_SIZE),
        nc = count(a, "c", MAX_VOXEL_SIZE);
    mesh_reserve(out, buffgen_shell_vertex_count(na, nb, nc), buffgen_shell_index_count(na, nb, nc));
    mesh_vertices_written(out, buffgen_shell_positions(na, nb, nc, arg(a, "s"), positions(out), 0));
    mesh_attribute_written(out, buffgen_shell_normals(na, nb, nc, normals(out), 0));
    mesh_indices_written(out, buffgen_shell_indices(na, nb, nc, indices(out), 0, 0));
}

void run_cursor(MeshArgs* a, MeshOutput* out)
{
    // The mode decides the counts and goes to the positions, normals and indices too, so it is
    // read once into a local. It is held in a u64, though the bound passed is 255.
    u64 mode = count(a, "mode", 255);
    mesh_reserve(out, buffgen_cursor_vertex_count(mode), buffgen_cursor_index_count(mode));
    mesh_vertices_written(out, buffgen_cursor_positions(mode, arg(a, "s"), arg(a, "w"), arg(a, "fx"),
                                                        arg(a, "fy"), arg(a, "fz"), positions(out), 0));
    mesh_attribute_written(out, buffgen_cursor_normals(mode, normals(out), 0));
    mesh_indices_written(out, buffgen_cursor_indices(mode, indices(out), 0, 0));
}

void run_cube_pair(MeshArgs* a, MeshOutput* out)
{
    // The bound is the largest u16, so that the casts keep the values; 65536 would become 0. These
    // three reach only the texture coordinates.
    u16 la = (u16)count(a, "a", 0xFFFF), lb = (u16)count(a, "b", 0xFFFF), lc = (u16)count(a, "c", 0xFFFF);
    mesh_reserve(out, buffgen_cube_pair_vertex_count(), buffgen_cube_pair_index_count());
    mesh_vertices_written(out, buffgen_cube_pair_positions(arg(a, "h1"), arg(a, "h2"), positions(out), 0));
    mesh_attribute_written(out, buffgen_cube_pair_normals(normals(out), 0));
    // This generator writes four floats per vertex, one more than the mesh's texcoords hold, so
    // they go through a temporary array.
    std::vector<f32> tex(4 * out->positions.size());
    mesh_attribute_written(out, buffgen_cube_pair_texcoords(la, lb, lc, tex.data(), 0));
    // Must come before take_xyz, which fills as many elements as the destination already has and
    // would copy nothing into an empty vector. Three components are kept and the fourth is
    // dropped.
    mesh_reserve_texcoords(out, 3);
    take_xyz(tex, &out->texcoords);
    mesh_indices_written(out, buffgen_cube_pair_indices(indices(out), 0, 0));
}

void run_plate(MeshArgs* a, MeshOutput* out)
{
    // Fixed counts again: the rectangle, bevel and height are read within the positions call and
    // affect nothing else.
    mesh_reserve(out, buffgen_plate_vertex_count(), buffgen_plate_index_count());
    mesh_vertices_written(out, buffgen_plate_positions(arg(a, "x0"), arg(a, "x1"), arg(a, "y0"), arg(a, "y1"),
                                                       arg(a, "bevel"), arg(a, "height"), positions(out), 0));
    mesh_indices_written(out, buffgen_plate_indices(indices(out), 0, 0));
}

// The macros are string literals, so the compiler joins them with the text beside them in a row.
// The space that parts one argument from the next must stand in that neighbouring text.
#define BOX_PARAMS "x0=0 x1=1 y0=0 y1=1 z0=0 z1=1"
#define RECT_PARAMS "x0=0 x1=1 y0=0 y1=1"
// Four points a quarter turn apart; a slash parts points and a comma the coordinates of one point.
#define UNIT_SQUARE_RING "1,0,0/0,1,0/-1,0,0/0,-1,0"

// Each row is a shape's name, its arguments with their defaults, and the function that runs it.
// The names in the middle string must match those the function asks for, as nothing ties the two
// together at compile time. A new shape needs its function above and a row here.
const MeshGenerator ROWS[] = {
    {"segment_tube", "p0=0,0,0 p1=0,0,1 n=8 diameter=0.5", run_segment_tube},
    {"triangle", "", run_triangle},
    {"quad", "a=0,1,0 b=1,1,0 c=0,0,0 d=1,0,0", run_quad},
    {"quad_rect", RECT_PARAMS, run_quad_rect},
    {"quad_triangles2", RECT_PARAMS, run_quad_triangles2},
    {"grid", "nx=4 ny=3 " RECT_PARAMS, run_grid},
    {"box8", BOX_PARAMS, run_box8},
    {"beam", "p0=0,0,0 p1=1,0,0 width=0.1", run_beam},
    {"capbox", "top=1 bottom=1 " BOX_PARAMS, run_capbox},
    {"cube", BOX_PARAMS, run_cube},
    {"wirebox", "t=0.05 " BOX_PARAMS, run_wirebox},
    {"frame", "t=0.05 s=0.5 " BOX_PARAMS, run_frame},
    {"corner_frame", "t=0.05 s=0.5 L=1", run_corner_frame},
    {"corner_piece", "t=0.1 c=0.5 flip=0", run_corner_piece},
    {"frustum", "a0=0.5 a1=-0.5 a2=-0.4 a3=0.4 near=1 far=10", run_frustum},
    {"disc", "centre=0,0,0 radius=1,0,0 axis=0,0,1 n=16", run_disc},
    {"circle", "radius=1 levels=4", run_circle},
    {"lathe", "z0=1 z1=-1 profile=0.5,0,0.8/1,0,0/0.5,0,-0.8 ns=12", run_lathe},
    {"apex_rings", "n=4 m=2 rings=" UNIT_SQUARE_RING "/2,0,0/0,2,0/-2,0,0/0,-2,0 drops=0.5/1 apex=0,0,0",
     run_apex_rings},
    {"random_tris", "scale=1 n=8", run_random_tris},
    {"axes", "w=0.05", run_axes},
    {"tube_path", "diameter=0.1 points=0,0,0/1,0,0/1,1,0/1,1,1", run_tube_path},
    {"rect_grid", RECT_PARAMS " z=0 ny=2 nx=3", run_rect_grid},
    {"rect_grid2", RECT_PARAMS " z=0 ny=2 nx=3", run_rect_grid2},
    {"quad_grid", "A=0,1,0 B=0,0,0 C=1,1,0 D=1,0,0 nr=2 nc=3", run_quad_grid},
    {"quad_grid2", "A=0,1,0 B=0,0,0 C=1,1,0 D=1,0,0 nr=2 nc=3", run_quad_grid2},
    {"cells", RECT_PARAMS " w=0.2 h=0.2 ny=3 nx=4", run_cells},
    {"refined_grid", RECT_PARAMS " z=0 ny=4 nx=4 regions=0,0,3,3", run_refined_grid},
    {"refined_quad", "c0=0,1,0 c1=0,0,0 c2=1,1,0 c3=1,0,0 ny=4 nx=4 regions=0,0,3,3", run_refined_quad},
    {"prism", "a=0,0,0 b=1,0,0 c=0,1,0 thickness=0.2", run_prism},
    {"cube8", "centre=0,0,0 half=0.5", run_cube8},
    {"bevel_box", BOX_PARAMS " bevel=0.1", run_bevel_box},
    {"sphere", "centre=0,0,0 radius=1 rings=8 segments=12", run_sphere},
    {"torus", "inner_radius=0.5 outer_radius=1 n=16 m=8", run_torus},
    {"annulus", "inner_radius=0.5 outer_radius=1 n=16", run_annulus},
    {"ring", "inner_radius=0.5 outer_radius=1 height=0.2 n=16", run_ring},
    {"cylinder", "centre=0,0,0 radius=0.5 height=1 n=16", run_cylinder},
    {"tube", "centre=0,0,0 radius=0.5 height=1 n=16", run_tube},
    {"bevel_cylinder", "centre=0,0,0 radius=0.5 height=1 bevel=0.1 n=16", run_bevel_cylinder},
    {"drop", "size=1 n=8 m=12", run_drop},
    {"voxels", "a=2 b=2 c=2 s=1 grid=", run_voxels},
    {"voxels_faces", "a=2 b=2 c=2 s=1 grid=", run_voxels_faces},
    {"shell", "a=3 b=3 c=3 s=1", run_shell},
    {"cursor", "mode=3 s=1 w=0.05 fx=0.75 fy=0.25 fz=0.6", run_cursor},
    {"cube_pair", "h1=1 h2=0.5 a=0 b=1 c=2", run_cube_pair},
    {"plate", RECT_PARAMS " bevel=0.1 height=0.1", run_plate},
};

} // namespace

// The row count is worked out from the array, so adding a row needs no change here. This stands
// outside the unnamed namespace, which keeps ROWS and the run functions private to this source;
// the table is the way to them.
const MeshGeneratorTable MESH_SHAPE_GENERATORS = {ROWS, sizeof(ROWS) / sizeof(ROWS[0])};
