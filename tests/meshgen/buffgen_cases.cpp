// The generator cases: every family with a few parameter sets, including
// counts below the family's minimum (which write nothing).
#include "buffgen_cases.h"

#include "math/qb_rand.h"

#include <array>
#include <cstdio>
#include <memory>

namespace {

using Cases = std::vector<MeshCase>;

// %g keeps case names short: 0.5 gives "0.5" and 0 gives "0", where std::to_string would pad to
// six decimals. It keeps six significant digits, so values that differ beyond that would share a
// name. The longest %g text of a float fits easily into 32 characters.
std::string num(f32 v)
{
    char text[32];
    snprintf(text, sizeof(text), "%g", (double)v);
    return text;
}

// The index mode given by the cell grid and by both refined families below.
const IndexArgs FIRST_ONLY = IndexArgs::FirstOnly;

// ---------------------------------------------------------------------------
// Segment tube, triangle, quads, grid.

void add_segment_tube(Cases& cases, std::string name, vec3 p0, vec3 p1, u32 n)
{
    // The lambdas run long after this function has returned. They capture by copy, so &p0 and &p1
    // inside them point at the closure's own vectors; a capture by reference would leave them
    // dangling. The same n goes to the counts and to all the writers, since the counts say how
    // much the writers are expected to fill.
    cases.push_back(
        {"segment_tube " + name,
         buffgen_segment_tube_vertex_count(n),
         buffgen_segment_tube_index_count(n),
         {vec3_form([=](vec3* o, u32 f) { return buffgen_segment_tube_positions(&p0, &p1, n, 0.5f, o, f); }),
          vec4_form(
              [=](vec4* o, u32 f) { return buffgen_segment_tube_positions4(&p0, &p1, n, 0.5f, o, f); })},
         {vec3_form([=](vec3* o, u32 f) { return buffgen_segment_tube_normals(&p0, &p1, n, o, f); }),
          vec4_form([=](vec4* o, u32 f) { return buffgen_segment_tube_normals4(&p0, &p1, n, o, f); })},
         index_form([=](u32* o, u32 b, u32 f) { return buffgen_segment_tube_indices(n, o, b, f); })});
}

// Collects the flat and simple shapes. A case lists its name, vertex count, index count, position
// writers, normal writers and index writer, in that order. Several position writers in one case
// describe the same shape in different vertex layouts, so their arguments have to agree.
void add_basic_cases(Cases& cases)
{
    // The axis between the ends runs along +z, +x, -x and then in a skew direction, because a tube
    // needs two directions perpendicular to its axis and a choice that suits one axis can fail for
    // another. The last two calls probe the low end with n = 1 and n = 0.
    add_segment_tube(cases, "z n4", {0, 0, 0}, {0, 0, 1}, 4);
    add_segment_tube(cases, "x n3", {0, 0, 0}, {1, 0, 0}, 3);
    add_segment_tube(cases, "-x n5", {2, 1, 0}, {-1, 1, 0}, 5);
    add_segment_tube(cases, "skew n7", {1, 2, 3}, {-2, 0.5f, 4}, 7);
    add_segment_tube(cases, "n1", {0, 0, 0}, {0, 1, 1}, 1);
    add_segment_tube(cases, "n0", {0, 0, 0}, {0, 1, 1}, 0);

    // The writers already take just an output array and a first vertex, so they are passed
    // directly without a lambda. The empty braces say that this shape has no normal writer.
    cases.push_back({"triangle",
                     buffgen_triangle_vertex_count(),
                     buffgen_triangle_index_count(),
                     {vec3_form(buffgen_triangle_positions), vec2_form(buffgen_triangle_positions2),
                      vec4_form(buffgen_triangle_positions4, 1.0f)},
                     {},
                     index_form(buffgen_triangle_indices)});
    cases.push_back(
        {"quad rect",
         buffgen_quad_vertex_count(),
         buffgen_quad_index_count(),
         {vec3_form([](vec3* o, u32 f) { return buffgen_quad_rect_positions(-1, 2, 0.5f, 3, o, f); }),
          vec2_form([](vec2* o, u32 f) { return buffgen_quad_rect_positions2(-1, 2, 0.5f, 3, o, f); })},
         {vec3_form(buffgen_quad_normals), vec4_form(buffgen_quad_normals4)},
         index_form(buffgen_quad_indices)});
    // The corners go upper left, upper right, lower left, lower right. Point b sits at 1.5 rather
    // than 1, so this is no rectangle and mixed-up corners show. The points stay in z = 0 because
    // the case reuses the fixed normals of the flat quad.
    const vec3 a = {0, 1, 0}, b = {1, 1.5f, 0}, c = {0, 0, 0}, d = {1, 0, 0};
    cases.push_back(
        {"quad points",
         buffgen_quad_vertex_count(),
         buffgen_quad_index_count(),
         {vec3_form([=](vec3* o, u32 f) { return buffgen_quad_positions(&a, &b, &c, &d, o, f); }),
          vec4_form([=](vec4* o, u32 f) { return buffgen_quad_positions4(&a, &b, &c, &d, o, f); })},
         {vec3_form(buffgen_quad_normals)},
         index_form(buffgen_quad_indices)});
    // Builds three quads by repeated calls, as a caller filling one shared buffer would. The index
    // count of 18 is three quads of two triangles with three corners.
    cases.push_back({"quads 3",
                     3 * buffgen_quad_vertex_count(),
                     18,
                     {vec3_form([](vec3* o, u32 f) {
                         // n counts the vertices written so far, so a quad starts right behind the
                         // one before. With four vertices per quad and f = 10 the calls start at
                         // 10, 14 and 18, and the lambda returns 12, the total without f. The
                         // first pair of bounds moves from 0..0.5 to 1..1.5 and 2..2.5, so the
                         // quads do not overlap.
                         u32 n = 0;
                         for (int q = 0; q < 3; q++)
                             n += buffgen_quad_rect_positions((f32)q, (f32)q + 0.5f, 0, 1, o, f + n);
                         return n;
                     })},
                     {vec3_form([](vec3* o, u32 f) {
                         // Has to advance exactly as the position writer does, or the normals
                         // would belong to other vertices.
                         u32 n = 0;
                         for (int q = 0; q < 3; q++)
                             n += buffgen_quad_normals(o, f + n);
                         return n;
                     })},
                     index_form([](u32* o, u32 b, u32 f) { return buffgen_quads_indices(3, o, b, f); })});
    // Two separate triangles with three vertices apiece and no index list. The index count is
    // therefore 0 and the index writer is left out with nullopt.
    cases.push_back({"quad_triangles2",
                     6,
                     0,
                     {vec2_form([](vec2* o, u32 f) { return buffgen_quad_triangles2(0, 2, 0, 1, o, f); })},
                     {},
                     std::nullopt});

    // The sizes 2x1 and 3x4 differ in their two directions, so swapped counts show up in the
    // layout. The last two rows set one direction to zero at a time.
    struct Grid {
        u32 nx, ny;
    } grids[] = {{2, 1}, {3, 4}, {1, 1}, {0, 3}, {3, 0}};
    for (Grid g : grids)
        cases.push_back(
            {"grid " + std::to_string(g.nx) + "x" + std::to_string(g.ny),
             buffgen_grid_vertex_count(g.nx, g.ny),
             buffgen_grid_index_count(g.nx, g.ny),
             {vec3_form(
                 [=](vec3* o, u32 f) { return buffgen_grid_positions(g.nx, g.ny, -1, 3, 2, 5, o, f); })},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_grid_indices(g.nx, g.ny, o, b, f); })});

    // A fixed state per call: the harness compares repeated calls.
    cases.push_back(
        {"random_tris 4",
         buffgen_random_tris_vertex_count(4),
         buffgen_random_tris_index_count(4),
         {vec3_form([](vec3* o, u32 f) {
             // The seed has to be set inside the lambda. Set once while the list is built, it
             // would let a second call go on in the random sequence and return different
             // triangles.
             rand15_set_state(12345);
             return buffgen_random_tris_positions(2.0f, 4, o, f);
         })},
         {},
         index_form([](u32* o, u32 b, u32 f) { return buffgen_sequential_indices(4, o, b, f); })});
    cases.push_back(
        {"random_tris 0",
         buffgen_random_tris_vertex_count(0),
         buffgen_random_tris_index_count(0),
         {vec3_form([](vec3* o, u32 f) { return buffgen_random_tris_positions(2.0f, 0, o, f); })},
         {},
         index_form([](u32* o, u32 b, u32 f) { return buffgen_sequential_indices(0, o, b, f); })});
    cases.push_back({"axes 0.05",
                     buffgen_axes_vertex_count(),
                     buffgen_axes_index_count(),
                     {vec3_form([](vec3* o, u32 f) { return buffgen_axes_positions(0.05f, o, f); })},
                     {vec3_form(buffgen_axes_corner_normals)},
                     index_form(buffgen_axes_indices)});

    // The path tube writes from the start of the arrays it is given.
    std::vector<std::vector<vec3>> paths = {
        {{0, 0, 0}, {1, 0, 0}, {1, 1, 0.5f}, {0, 2, 0}}, {{0, 0, 0}, {0, 0, 1}}, {{0, 0, 0}}, {}};
    // Capturing a reference by copy copies the vector it refers to, so the lambdas below keep
    // their own path after paths is gone. The points are counted into the name, so two paths of
    // equal length would share one. For the empty path data() may be null, with n = 0 beside it.
    for (const std::vector<vec3>& path : paths) {
        u32 n = (u32)path.size();
        // The position writer has no parameter for the first vertex, so the lambda shifts the
        // output pointer by f. The index writer takes neither a base nor a first index; its lambda
        // ignores both, and IndexArgs::None tells the harness so.
        cases.push_back(
            {"tube_path " + std::to_string(n),
             buffgen_tube_path_vertex_count(n),
             buffgen_tube_path_index_count(n),
             {vec3_form(
                 [=](vec3* o, u32 f) { return buffgen_tube_path_positions(0.2f, path.data(), n, o + f); })},
             {},
             index_form([=](u32* o, u32, u32) { return buffgen_tube_path_indices(n, o); }, IndexArgs::None)});
    }
}

// ---------------------------------------------------------------------------
// Boxes.

void add_capbox(Cases& cases, u8 top, u8 bottom)
{
    // std::to_string promotes a u8 to int, so the name reads "t1 b0" and not a control character.
    // The two flags take part in the counts as well as in the writers, so a call with a different
    // pair would no longer fit the expected size.
    cases.push_back(
        {"capbox t" + std::to_string(top) + " b" + std::to_string(bottom),
         buffgen_capbox_vertex_count(top, bottom),
         buffgen_capbox_index_count(top, bottom),
         {vec3_form(
              [=](vec3* o, u32 f) { return buffgen_capbox_positions(top, bottom, 0, 2, -1, 1, 0, 3, o, f); }),
          vec4_form([=](vec4* o, u32 f) {
              return buffgen_capbox_positions4(top, bottom, 0, 2, -1, 1, 0, 3, o, f);
          })},
         {vec3_form([=](vec3* o, u32 f) { return buffgen_capbox_normals(top, bottom, o, f); }),
          vec4_form([=](vec4* o, u32 f) { return buffgen_capbox_normals4(top, bottom, o, f); })},
         index_form([=](u32* o, u32 b, u32 f) { return buffgen_capbox_indices(top, bottom, o, b, f); })});
}

// Collects the box shapes. Bounds are passed in pairs, low before high, one pair per axis.
void add_box_cases(Cases& cases)
{
    cases.push_back(
        {"cube unit",
         buffgen_cube_vertex_count(),
         buffgen_cube_index_count(),
         {vec3_form([](vec3* o, u32 f) { return buffgen_cube_positions(0, 1, 0, 1, 0, 1, o, f); }),
          vec4_form([](vec4* o, u32 f) { return buffgen_cube_positions4(0, 1, 0, 1, 0, 1, o, f); })},
         {vec3_form(buffgen_cube_normals), vec4_form(buffgen_cube_normals4)},
         index_form(buffgen_cube_indices)});
    // Sides of 5, 0.5 and 1 away from the origin: a writer that mixed up two axes or assumed a
    // unit cube would pass the case above but not this one.
    cases.push_back(
        {"cube offset",
         buffgen_cube_vertex_count(),
         buffgen_cube_index_count(),
         {vec3_form([](vec3* o, u32 f) { return buffgen_cube_positions(-3, 2, 1, 1.5f, -8, -7, o, f); })},
         {vec3_form(buffgen_cube_normals)},
         index_form(buffgen_cube_indices)});
    // The 7 given to the four-float writer is the fourth value of its vertices, and the last
    // argument of the form repeats it as the value to expect. Both have to change together.
    cases.push_back(
        {"box8",
         buffgen_box8_vertex_count(),
         buffgen_box8_index_count(),
         {vec3_form([](vec3* o, u32 f) { return buffgen_box8_positions(-1, 2, 0, 0.5f, 3, 5, o, f); }),
          floats4_form([](f32* o, u32 f) { return buffgen_box8_positions4(-1, 2, 0, 0.5f, 3, 5, 7, o, f); },
                       7.0f)},
         {vec3_form(buffgen_box8_corner_normals)},
         index_form(buffgen_box8_indices)});
    const vec3 centre = {1, -2, 0.5f};
    cases.push_back(
        {"cube8",
         buffgen_box8_vertex_count(),
         buffgen_box8_index_count(),
         {vec3_form([=](vec3* o, u32 f) { return buffgen_cube8_positions(&centre, 0.75f, o, f); })},
         {vec3_form(buffgen_box8_corner_normals)},
         index_form(buffgen_box8_indices)});
    // The middle beam is skew and the last runs backward along x, for the same reason as with the
    // tube directions above.
    struct Beam {
        const char* name;
        vec3 p0, p1;
    } beams[] = {{"x", {0, 0, 0}, {1, 0, 0}}, {"skew", {1, 2, 3}, {2, 0, 5}}, {"-x", {3, 0, 0}, {1, 0, 0}}};
    for (const Beam& bm : beams) {
        // The writers take pointers, so the ends are copied into locals that the lambdas can
        // capture by value and point to.
        vec3 p0 = bm.p0, p1 = bm.p1;
        // Beams are exempt from the check that compares normals with the way the faces turn.
        // Result::Count has to be spelled out here because the exemption is the member after it.
        cases.push_back(
            {std::string("beam ") + bm.name,
             buffgen_beam_vertex_count(),
             buffgen_beam_index_count(),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_beam_positions(&p0, &p1, 0.2f, o, f); })},
             {vec3_form([=](vec3* o, u32 f) { return buffgen_beam_normals(&p0, &p1, o, f); })},
             index_form(buffgen_beam_indices),
             Result::Count,
             NormalCheck::Exempt});
    }
    // Runs through the four combinations of the two cap flags: 0 0, 0 1, 1 0 and 1 1.
    for (u8 top : {0, 1})
        for (u8 bottom : {0, 1})
            add_capbox(cases, top, bottom);
    // The leading 0.1 stands before the three bound pairs. It is the same in both layouts, as the
    // two outputs describe one shape.
    cases.push_back(
        {"wirebox",
         buffgen_wirebox_vertex_count(),
         buffgen_wirebox_index_count(),
         {vec3_form([](vec3* o, u32 f) { return buffgen_wirebox_positions(0.1f, 0, 1, 0, 2, -1, 1, o, f); }),
          vec4_form(
              [](vec4* o, u32 f) { return buffgen_wirebox_positions4(0.1f, 0, 1, 0, 2, -1, 1, o, f); })},
         {vec3_form(buffgen_wirebox_normals), vec4_form(buffgen_wirebox_normals4)},
         index_form(buffgen_wirebox_indices)});
    // The count functions do not take s, so a value of 0 must produce as many vertices and indices
    // as 0.5 does, even if some of the faces shrink to nothing.
    for (f32 s : {0.0f, 0.5f})
        cases.push_back({"frame s" + num(s),
                         buffgen_frame_vertex_count(),
                         buffgen_frame_index_count(),
                         {vec3_form([=](vec3* o, u32 f) {
                             return buffgen_frame_positions(0.1f, s, 0, 1, 0, 2, -1, 1, o, f);
                         })},
                         {vec3_form(buffgen_frame_normals), vec4_form(buffgen_frame_normals4)},
                         index_form(buffgen_frame_indices)});
}

// ---------------------------------------------------------------------------
// Corner frame, frustum, prism, bevelled box.

void add_solid_cases(Cases& cases)
{
    // The index writer has an extra leading parameter, set to 0 here, so it needs a lambda while
    // the normal writers can be passed as they are.
    cases.push_back(
        {"corner_piece",
         buffgen_corner_piece_vertex_count(),
         buffgen_corner_piece_index_count(),
         {vec3_form([](vec3* o, u32 f) { return buffgen_corner_piece_positions(1, 3, o, f); })},
         {vec3_form(buffgen_corner_piece_normals), vec4_form(buffgen_corner_piece_normals4)},
         index_form([](u32* o, u32 b, u32 f) { return buffgen_corner_piece_indices(0, o, b, f); })});
    // As with the frame, the counts are the same for both values of s, so 0 tests the degenerate
    // shape at full size.
    for (f32 s : {0.5f, 0.0f})
        cases.push_back(
            {"corner_frame s" + num(s),
             buffgen_corner_frame_vertex_count(),
             buffgen_corner_frame_index_count(),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_corner_frame_positions(0.1f, s, 2, o, f); })},
             {vec3_form(buffgen_corner_frame_normals), vec4_form(buffgen_corner_frame_normals4)},
             index_form(buffgen_corner_frame_indices)});
    // The first row is symmetric, the second lies to one side of the axis in both directions, and
    // the third is the first with a2 and a3 exchanged.
    struct Frustum {
        const char* name;
        f32 a0, a1, a2, a3;
    } frusta[] = {{"view", 0.5f, -0.5f, -0.4f, 0.4f},
                  {"offset", 0.9f, 0.1f, 0.2f, 0.7f},
                  {"swapped", 0.5f, -0.5f, 0.4f, -0.4f}};
    // The view row passes the test at the end with 0.5 > -0.5 and 0.4 > -0.4, and the offset row
    // with 0.9 > 0.1 and 0.7 > 0.2, so both have their normals checked against the faces. The
    // swapped row has a3 = -0.4 below a2 = 0.4 and is exempt.
    for (const Frustum& fr : frusta)
        cases.push_back({std::string("frustum ") + fr.name,
                         buffgen_frustum_vertex_count(),
                         buffgen_frustum_index_count(),
                         {vec3_form([=](vec3* o, u32 f) {
                             return buffgen_frustum_positions(fr.a0, fr.a1, fr.a2, fr.a3, 1, 10, o, f);
                         })},
                         {vec3_form([=](vec3* o, u32 f) {
                             return buffgen_frustum_normals(fr.a0, fr.a1, fr.a2, fr.a3, o, f);
                         })},
                         index_form(buffgen_frustum_indices),
                         Result::Count,
                         // Swapped angles turn the faces inward; the normals
                         // are outward only for a0 > a1 and a3 > a2.
                         fr.a0 > fr.a1 && fr.a3 > fr.a2 ? NormalCheck::Facing : NormalCheck::Exempt});
    // The flat prism uses a, b, c in the plane z = 0, whose cross product points along +z. The
    // tilted one uses b, d, c, where (1, 3, 1) cross (-1, 1, 0) gives (-1, -1, 4). That leans away
    // from the axes but keeps the same turning sense seen from above; listing the corners the
    // other way round would reverse it.
    const vec3 a = {0, 0, 0}, b = {1, 0, 0}, c = {0, 1, 0}, d = {2, 3, 1};
    cases.push_back(
        {"prism flat",
         buffgen_prism_vertex_count(),
         buffgen_prism_index_count(),
         {vec3_form([=](vec3* o, u32 f) { return buffgen_prism_positions(&a, &b, &c, 2, o, f); })},
         {},
         index_form(buffgen_prism_indices)});
    cases.push_back(
        {"prism tilted",
         buffgen_prism_vertex_count(),
         buffgen_prism_index_count(),
         {vec3_form([=](vec3* o, u32 f) { return buffgen_prism_positions(&b, &d, &c, 0.3f, o, f); })},
         {},
         index_form(buffgen_prism_indices)});
    // The shortest sides are 2 long, so a bevel of 0.25 stays well below half a side and opposite
    // bevels do not meet. With 0 the bevel faces have no area, yet the counts, which do not depend
    // on the bevel, stay the same.
    for (f32 bevel : {0.25f, 0.0f})
        cases.push_back({"bevel_box b" + num(bevel),
                         buffgen_bevel_box_vertex_count(),
                         buffgen_bevel_box_index_count(),
                         {vec3_form([=](vec3* o, u32 f) {
                             return buffgen_bevel_box_positions(0, 2, -1, 1, 0, 3, bevel, o, f);
                         })},
                         {},
                         index_form(buffgen_bevel_box_indices)});
}

// ---------------------------------------------------------------------------
// Disc, circle, lathe, apex rings.

void add_lathe(Cases& cases, std::string name, f32 z0, f32 z1, std::vector<vec3> profile, u32 ns)
{
    // The point count comes from the vector, so it cannot drift from the data. The position lambda
    // copies the whole profile, which keeps profile.data() valid when the writer is called later.
    u32 np = (u32)profile.size();
    cases.push_back(
        {"lathe " + name,
         buffgen_lathe_vertex_count(np, ns),
         buffgen_lathe_index_count(np, ns),
         {vec3_form(
             [=](vec3* o, u32 f) { return buffgen_lathe_positions(z0, z1, profile.data(), np, ns, o, f); })},
         {},
         index_form([=](u32* o, u32 b, u32 f) { return buffgen_lathe_indices(np, ns, o, b, f); })});
}

// Builds the input of the apex-ring writers: m rings of n points around the z axis, stored ring
// after ring, and one drop per ring. Ring r has radius r + 1 and drop 0.5 * (r + 1), so n = 4 and
// m = 3 give 12 points with radii 1, 2, 3 and drops 0.5, 1, 1.5. With m = 0 both vectors stay
// empty and their data() may be null.
void add_apex_rings(Cases& cases, u32 n, u32 m)
{
    std::vector<vec3> rings;
    std::vector<f32> drops;
    for (u32 r = 0; r < m; r++) {
        drops.push_back(0.5f * (f32)(r + 1));
        for (u32 i = 0; i < n; i++) {
            // The loop body does not run for n = 0, so there is no division by zero. For n = 4 the
            // points stand at 0, 90, 180 and 270 degrees, and the full turn is left out because it
            // would repeat the first.
            f32 angle = MATH_TWO_PI * (f32)i / (f32)n;
            rings.push_back({cosf(angle) * (f32)(r + 1), sinf(angle) * (f32)(r + 1), 0});
        }
    }
    const vec3 apex = {0, 0, 2};
    cases.push_back(
        {"apex_rings n" + std::to_string(n) + " m" + std::to_string(m),
         buffgen_apex_rings_vertex_count(n, m),
         buffgen_apex_rings_index_count(n, m),
         {vec3_form([=](vec3* o, u32 f) {
             return buffgen_apex_rings_positions(n, m, rings.data(), drops.data(), &apex, o, f);
         })},
         {},
         index_form([=](u32* o, u32 b, u32 f) { return buffgen_apex_rings_indices(n, m, o, b, f); })});
}

void add_disc_circle_lathe_cases(Cases& cases)
{
    // The radius is a vector from the centre to the rim, (0, 0.5, 0), and is perpendicular to the
    // axis (0, 0, 1) it is turned about. Both its length and its direction matter to the disc
    // writer.
    const vec3 centre = {1, 2, 3}, radius = {0, 0.5f, 0}, axis = {0, 0, 1};
    for (u32 n : {6u, 1u, 0u})
        cases.push_back({"disc n" + std::to_string(n),
                         buffgen_disc_vertex_count(n),
                         buffgen_disc_index_count(n),
                         {vec3_form([=](vec3* o, u32 f) {
                             return buffgen_disc_positions(&centre, &radius, &axis, n, o, f);
                         })},
                         {},
                         index_form([=](u32* o, u32 b, u32 f) { return buffgen_disc_indices(n, o, b, f); })});
    // The number of levels, and not a number of points, sets the size of the circle here. The
    // largest is 5, and 0 comes last as the empty end of the range.
    for (u32 levels : {1u, 2u, 3u, 5u, 0u})
        cases.push_back(
            {"circle levels" + std::to_string(levels),
             buffgen_circle_vertex_count(levels),
             buffgen_circle_index_count(levels),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_circle_positions(0, 1.5f, levels, o, f); })},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_circle_indices(levels, o, b, f); })});
    // A profile point has its distance from the axis in x and its height in z. The heights 0.9,
    // 0.3, -0.5 run from z0 = 1 down to z1 = -1 and stay between them, so the ends close beyond
    // the first and last points.
    const std::vector<vec3> descending = {{0.5f, 0, 0.9f}, {1, 0, 0.3f}, {0.8f, 0, -0.5f}};
    add_lathe(cases, "descending", 1, -1, descending, 6);
    // The same points in reverse order with the end heights exchanged as well: a profile and its
    // ends have to run in the same direction.
    add_lathe(cases, "rising", -1, 1, {{0.8f, 0, -0.5f}, {1, 0, 0.3f}, {0.5f, 0, 0.9f}}, 5);
    // A single point is the shortest profile that still has a ring between the two ends. The next
    // two calls empty one count at a time, first the segments and then the points.
    add_lathe(cases, "one point", 1, -1, {{1, 0, 0}}, 3);
    add_lathe(cases, "ns0", 1, -1, descending, 0);
    add_lathe(cases, "np0", 1, -1, {}, 4);
    add_apex_rings(cases, 4, 3);
    add_apex_rings(cases, 5, 1);
    add_apex_rings(cases, 4, 0);
}

// ---------------------------------------------------------------------------
// Solids of revolution.

void add_revolution_cases(Cases& cases)
{
    // The centre lies off the origin on all three axes, so a writer that left out or mixed up a
    // component would show in the spheres, cylinders and tubes.
    const vec3 centre = {1, -1, 0.5f};
    // The rows 3x4, 4x6 and 9x12 use different numbers of rings and segments so that the two
    // cannot be confused. The last two rows lower one count to 2 while the other stays higher,
    // which tests the two limits apart from each other.
    struct Sphere {
        u32 rings, segments;
    } spheres[] = {{3, 4}, {4, 6}, {9, 12}, {2, 4}, {5, 2}};
    for (Sphere s : spheres)
        cases.push_back({"sphere " + std::to_string(s.rings) + "x" + std::to_string(s.segments),
                         buffgen_sphere_vertex_count(s.rings, s.segments),
                         buffgen_sphere_index_count(s.rings, s.segments),
                         {vec3_form([=](vec3* o, u32 f) {
                              return buffgen_sphere_positions(&centre, 2, s.rings, s.segments, o, f);
                          }),
                          vec4_form([=](vec4* o, u32 f) {
                              return buffgen_sphere_positions4(&centre, 2, s.rings, s.segments, o, f);
                          })},
                         {},
                         index_form([=](u32* o, u32 b, u32 f) {
                             return buffgen_sphere_indices(s.rings, s.segments, o, b, f);
                         })});
    // The last row sets n to zero with m left at 4, so the count functions and writers have to
    // agree on an empty result even though one count is usable.
    struct Torus {
        u32 n, m;
    } tori[] = {{8, 6}, {3, 3}, {0, 4}};
    // The torus index writer takes a base but no first index. The lambda leaves that parameter
    // unnamed, and IndexArgs::BaseOnly keeps the harness from expecting an offset in the output.
    for (Torus t : tori)
        cases.push_back(
            {"torus " + std::to_string(t.n) + "x" + std::to_string(t.m),
             buffgen_torus_vertex_count(t.n, t.m),
             buffgen_torus_index_count(t.n, t.m),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_torus_positions(0, 1, 3, t.n, t.m, o, f); })},
             {},
             index_form([=](u32* o, u32 b, u32) { return buffgen_torus_indices(t.n, t.m, o, b); },
                        IndexArgs::BaseOnly)});
    // The annulus and the ring run over the same counts and both use an index writer with a base
    // alone. They differ in the extra 0.5 that the ring positions take.
    for (u32 n : {4u, 9u, 0u}) {
        std::string count = std::to_string(n);
        cases.push_back(
            {"annulus n" + count,
             buffgen_annulus_vertex_count(n),
             buffgen_annulus_index_count(n),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_annulus_positions(0, 1, 2, n, o, f); })},
             {},
             index_form([=](u32* o, u32 b, u32) { return buffgen_annulus_indices(n, o, b); },
                        IndexArgs::BaseOnly)});
        cases.push_back(
            {"ring n" + count,
             buffgen_ring_vertex_count(n),
             buffgen_ring_index_count(n),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_ring_positions(0, 1, 2, 0.5f, n, o, f); })},
             {},
             index_form([=](u32* o, u32 b, u32) { return buffgen_ring_indices(n, o, b); },
                        IndexArgs::BaseOnly)});
    }
    // Plain and bevelled cylinders share centre, size and segment counts, so a difference between
    // the two comes from the bevel of 0.2. The 2 at the end is too few sides to enclose a volume.
    for (u32 n : {3u, 4u, 10u, 2u}) {
        std::string count = std::to_string(n);
        cases.push_back(
            {"cylinder n" + count,
             buffgen_cylinder_vertex_count(n),
             buffgen_cylinder_index_count(n),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_cylinder_positions(&centre, 1, 2, n, o, f); })},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_cylinder_indices(n, o, b, f); })});
        cases.push_back(
            {"bevel_cylinder n" + count,
             buffgen_bevel_cylinder_vertex_count(n),
             buffgen_bevel_cylinder_index_count(n),
             {vec3_form([=](vec3* o, u32 f) {
                 return buffgen_bevel_cylinder_positions(&centre, 1, 2, 0.2f, n, o, f);
             })},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_bevel_cylinder_indices(n, o, b, f); })});
    }
    // The normal writer needs just the segment count, since neither the centre nor the size
    // changes the direction in which a tube's wall faces.
    for (u32 n : {8u, 1u, 0u})
        cases.push_back(
            {"tube n" + std::to_string(n),
             buffgen_tube_vertex_count(n),
             buffgen_tube_index_count(n),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_tube_positions(&centre, 1, 2, n, o, f); })},
             {vec3_form([=](vec3* o, u32 f) { return buffgen_tube_normals(n, o, f); })},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_tube_indices(n, o, b, f); })});
    // Small, minimal and larger sizes come first, then two rows in which n or m is 2. The pairs
    // 2x8 and 8x2 are mirror images, so a test applied to the wrong count would be noticed.
    struct Drop {
        u32 n, m;
    } drops[] = {{4, 8}, {3, 3}, {12, 16}, {2, 8}, {8, 2}};
    for (Drop d : drops)
        cases.push_back(
            {"drop " + std::to_string(d.n) + "x" + std::to_string(d.m),
             buffgen_drop_vertex_count(d.n, d.m),
             buffgen_drop_index_count(d.n, d.m),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_drop_positions(2, d.n, d.m, o, f); })},
             {vec3_form([=](vec3* o, u32 f) { return buffgen_drop_normals(d.n, d.m, o, f); }),
              vec4_form([=](vec4* o, u32 f) { return buffgen_drop_normals4(d.n, d.m, o, f); })},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_drop_indices(d.n, d.m, o, b, f); })});
}

// ---------------------------------------------------------------------------
// Rectangle, bilinear and cell grids, refined grids.

void add_grid_cases(Cases& cases)
{
    // The sizes with a zero come in both orders, so an empty row count and an empty column count
    // are tested separately for the five grid families in the loop.
    struct Size {
        u32 rows, columns;
    } sizes[] = {{1, 2}, {3, 4}, {0, 2}, {2, 0}};
    for (Size z : sizes) {
        std::string size = std::to_string(z.rows) + "x" + std::to_string(z.columns);
        // The writers take the rows first, so ny comes before nx in their calls. The case names
        // follow the same order, and 3x4 means three rows and four columns.
        u32 ny = z.rows, nx = z.columns;
        // The three layouts describe the same rectangle. The flat layout has no height argument,
        // the next takes a height of 0, and the four-component one adds a w of 1, which the form
        // repeats as the expected value.
        cases.push_back(
            {"rect_grid " + size,
             buffgen_rect_grid_vertex_count(ny, nx),
             buffgen_rect_grid_index_count(ny, nx),
             {vec3_form(
                  [=](vec3* o, u32 f) { return buffgen_rect_grid_positions(0, 2, 0, 1, 0, ny, nx, o, f); }),
              vec2_form(
                  [=](vec2* o, u32 f) { return buffgen_rect_grid_positions2(0, 2, 0, 1, ny, nx, o, f); }),
              vec4_form([=](vec4* o,
                            u32 f) { return buffgen_rect_grid_positions4(0, 2, 0, 1, 0, 1, ny, nx, o, f); },
                        1.0f)},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_rect_grid_indices(ny, nx, o, b, f); })});
        // The w of 2 differs from the 1 used above, so a writer that put a constant 1 there
        // instead of its argument would not match.
        cases.push_back(
            {"rect_grid2 " + size,
             buffgen_rect_grid2_vertex_count(ny, nx),
             buffgen_rect_grid2_index_count(ny, nx),
             {vec3_form([=](vec3* o, u32 f) {
                  return buffgen_rect_grid2_positions(-1, 1, 2, 3, 0.5f, ny, nx, o, f);
              }),
              vec4_form(
                  [=](vec4* o, u32 f) {
                      return buffgen_rect_grid2_positions4(-1, 1, 2, 3, 0.5f, 2, ny, nx, o, f);
                  },
                  2.0f)},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_rect_grid2_indices(ny, nx, o, b, f); })});
        // One set of flat corners feeds the 2D, 3D and 4D versions, so the layouts of a case
        // describe the same surface. The order is upper left, lower left, upper right, lower
        // right, and no two sides are parallel, so a bilinear grid over it has uneven steps.
        const vec2 A2 = {0, 1}, B2 = {0.2f, -0.5f}, C2 = {2, 1.5f}, D2 = {1.5f, 0};
        const vec3 A = {A2.x, A2.y, 0}, B = {B2.x, B2.y, 0}, C = {C2.x, C2.y, 0}, D = {D2.x, D2.y, 0};
        const vec4 A4 = {A2.x, A2.y, 0, 1}, B4 = {B2.x, B2.y, 0, 1}, C4 = {C2.x, C2.y, 0, 1},
                   D4 = {D2.x, D2.y, 0, 1};
        // The 2D writer takes its corners by value and the others take pointers. Those pointers
        // lead to copies held by the closures, since the corners are locals of one pass through
        // the loop.
        cases.push_back(
            {"quad_grid " + size,
             buffgen_quad_grid_vertex_count(ny, nx),
             buffgen_quad_grid_index_count(ny, nx),
             {vec3_form(
                  [=](vec3* o, u32 f) { return buffgen_quad_grid_positions(&A, &B, &C, &D, ny, nx, o, f); }),
              vec2_form(
                  [=](vec2* o, u32 f) { return buffgen_quad_grid_positions2(A2, B2, C2, D2, ny, nx, o, f); }),
              vec4_form([=](vec4* o,
                            u32 f) { return buffgen_quad_grid_positions4(&A4, &B4, &C4, &D4, ny, nx, o, f); },
                        1.0f)},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_quad_grid_indices(ny, nx, o, b, f); })});
        // Uses the same corners and sizes as the case before, so the two families differ here in
        // their layout of vertices and triangles and not in their input.
        cases.push_back(
            {"quad_grid2 " + size,
             buffgen_quad_grid2_vertex_count(ny, nx),
             buffgen_quad_grid2_index_count(ny, nx),
             {vec3_form(
                  [=](vec3* o, u32 f) { return buffgen_quad_grid2_positions(&A, &B, &C, &D, ny, nx, o, f); }),
              vec4_form(
                  [=](vec4* o, u32 f) {
                      return buffgen_quad_grid2_positions4(&A4, &B4, &C4, &D4, ny, nx, o, f);
                  },
                  1.0f)},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_quad_grid2_indices(ny, nx, o, b, f); })});
        // The two count functions take nx before ny, while the position and index writers take ny
        // first. Keep this difference in mind when changing a call: both arguments have the same
        // type, so the compiler accepts either order.
        cases.push_back(
            {"cells " + size,
             buffgen_cells_vertex_count(nx, ny),
             buffgen_cells_index_count(nx, ny),
             {vec3_form([=](vec3* o, u32 f) {
                  return buffgen_cells_positions(0, 4, 0, 3, 0.5f, 0.4f, ny, nx, o, f);
              }),
              vec2_form([=](vec2* o, u32 f) {
                  return buffgen_cells_positions2(0, 4, 0, 3, 0.5f, 0.4f, ny, nx, o, f);
              })},
             {},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_cells_indices(ny, nx, o, b, f); },
                        FIRST_ONLY)});
    }
}

// Adds two cases from one list of regions: a refined grid between bounds and a refined grid
// between four corners. Sharing the input keeps the two families tested on the same subdivisions.
void add_refined(Cases& cases, std::string name, u32 ny, u32 nx, std::vector<RefineRegion> regions)
{
    // The count is one more than the number of regions, so three regions are passed as 4 and an
    // empty list as 1. It is therefore not the length of regions.data(), which has count - 1
    // entries and may be null when the count is 1.
    u32 count = (u32)regions.size() + 1;
    // The index form is built as a variable of its own because a flag has to be changed on it
    // before it goes into the case.
    IndexForm grid_indices = index_form(
        [=](u32* o, u32 b, u32 f) {
            return buffgen_refined_grid_indices(ny, nx, regions.data(), count, o, b, f);
        },
        FIRST_ONLY);
    // Has to be set before the push_back below, which copies the form into the case; a later
    // change would not reach that copy.
    grid_indices.reserve = true;
    cases.push_back({"refined_grid " + name,
                     buffgen_refined_grid_vertex_count(ny, nx, regions.data(), count),
                     buffgen_refined_grid_index_count(ny, nx, regions.data(), count),
                     {vec3_form([=](vec3* o, u32 f) {
                         return buffgen_refined_grid_positions(-1, 3, 0, 2, 0.5f, ny, nx, regions.data(),
                                                               count, o, f);
                     })},
                     {},
                     grid_indices});
    IndexForm quad_indices = index_form(
        [=](u32* o, u32 b, u32 f) {
            return buffgen_refined_quad_indices(ny, nx, regions.data(), count, o, b, f);
        },
        FIRST_ONLY);
    quad_indices.reserve = true;
    // Repeats the sizes, regions and flag of the grid case; the positions come from corners
    // instead of bounds.
    cases.push_back({"refined_quad " + name,
                     buffgen_refined_quad_vertex_count(ny, nx, regions.data(), count),
                     buffgen_refined_quad_index_count(ny, nx, regions.data(), count),
                     {vec3_form([=](vec3* o, u32 f) {
                         // The corners are built inside the lambda, so the pointers stay valid for
                         // the whole call and nothing more has to be captured. They lie in z = 0
                         // and form an uneven quadrilateral.
                         vec3 c0 = {0, 2, 0}, c1 = {0.5f, -1, 0}, c2 = {3, 2.5f, 0}, c3 = {2, 0, 0};
                         return buffgen_refined_quad_positions(&c0, &c1, &c2, &c3, ny, nx, regions.data(),
                                                               count, o, f);
                     })},
                     {},
                     quad_indices});
}

// The lists grow from no region to one and then to three, with 5x6 in between as a grid that is
// not square. The last call has no rows and no regions, which joins the empty grid with the
// smallest count of 1.
void add_refined_cases(Cases& cases)
{
    add_refined(cases, "plain", 2, 3, {});
    add_refined(cases, "one region", 4, 4, {{0, 0, 3, 3}});
    add_refined(cases, "off-centre", 5, 6, {{1, 0, 4, 3}});
    add_refined(cases, "nested", 5, 5, {{0, 0, 4, 4}, {1, 1, 4, 5}, {0, 0, 2, 2}});
    add_refined(cases, "none 0x3", 0, 3, {});
}

// ---------------------------------------------------------------------------
// Voxel boxes, shell, cursor, cube pair, plate.

struct VoxelGrid {
    // The sizes count the inner cells. The bytes also hold a border one cell wide on each side, so
    // their number is (a + 2) * (b + 2) * (c + 2).
    u32 a, b, c;
    std::vector<u8> bytes;
};

VoxelGrid voxel_grid(u32 a, u32 b, u32 c, std::initializer_list<std::array<u32, 3>> filled,
                     std::initializer_list<std::array<i32, 3>> border = {})
{
    // The cast makes the whole product size_t, so it does not wrap at 32 bits. A 1x1x2 grid needs
    // 3 * 3 * 4 = 36 bytes, and the zeros leave the cells empty until they are filled below.
    VoxelGrid g = {a, b, c, std::vector<u8>((size_t)(a + 2) * (b + 2) * (c + 2), 0)};
    // Adding 1 to each coordinate moves the border to index 0, so -1 and the size itself are valid
    // coordinates. The last axis runs fastest: in a 1x1x2 grid (0, 0, 0) is byte 1 + 4 * (1 + 3 *
    // 1) = 17 and (0, 0, 1) is byte 18. The signed 64-bit parameters accept -1 without wrapping.
    // Nothing checks the range, so a coordinate outside the border would write past its row or the
    // vector.
    auto at = [&](i64 x, i64 y, i64 z) -> u8& {
        return g.bytes[(z + 1) + (c + 2) * ((y + 1) + (b + 2) * (x + 1))];
    };
    // Inner cells get the value 3 and border cells the value 1. The border is written second, so
    // it would win if a cell stood in both lists.
    for (auto& f : filled)
        at(f[0], f[1], f[2]) = 3;
    for (auto& f : border)
        at(f[0], f[1], f[2]) = 1;
    return g;
}

void add_voxels(Cases& cases, std::string name, VoxelGrid g)
{
    // The grid is moved to the heap, and its lambdas share it instead of holding a copy apiece.
    // They go through shared, which keeps the bytes alive as long as a case exists.
    auto shared = std::make_shared<VoxelGrid>(std::move(g));
    // This plain pointer serves the count calls made right here. A lambda that captured it instead
    // of shared would be left with a dangling pointer once the function returned.
    const u8* bytes = shared->bytes.data();
    u32 a = shared->a, b = shared->b, c = shared->c;
    // The voxel writers return the position after the last element, f plus the count, where most
    // of the other families return the count alone. The harness has to be told so for the vertices
    // and for the indices.
    const Result after = Result::FirstPlusCount;
    cases.push_back(
        {"voxels " + name,
         buffgen_voxels_vertex_count(a, b, c, bytes),
         buffgen_voxels_index_count(a, b, c, bytes),
         {vec3_form([=](vec3* o, u32 f) {
             return buffgen_voxels_positions(a, b, c, shared->bytes.data(), 0.5f, o, f);
         })},
         {vec3_form(
             [=](vec3* o, u32 f) { return buffgen_voxels_normals(a, b, c, shared->bytes.data(), o, f); })},
         index_form([=](u32* o, u32 base,
                        u32 f) { return buffgen_voxels_indices(a, b, c, shared->bytes.data(), o, base, f); },
                    IndexArgs::BaseFirst, after),
         after});
    // The exposed faces write positions and normals in one call; the other
    // array goes to a scratch copy.
    u32 faces_end = buffgen_voxels_faces(a, b, c, bytes, 0.5f, std::vector<vec3>(4096).data(),
                                         std::vector<vec3>(4096).data(), 0);
    // The count comes from a trial run that starts at 0, where the end position equals the number
    // of vertices. A face has four vertices and six indices, so a lone voxel with six open faces
    // gives 24 vertices and 24 / 4 * 6 = 36 indices. The trial arrays hold 4096 vectors, enough
    // for 170 such voxels; a larger grid needs larger ones. The index writer here returns a plain
    // count, so its form does not get the other result mode.
    cases.push_back(
        {"voxels_faces " + name,
         faces_end,
         faces_end / 4 * 6,
         {vec3_form([=](vec3* o, u32 f) {
             // The writer fills both arrays from position f onward, so the scratch array needs
             // room for the f skipped entries as well as for the new ones.
             std::vector<vec3> normals((size_t)f + faces_end);
             return buffgen_voxels_faces(a, b, c, shared->bytes.data(), 0.5f, o, normals.data(), f);
         })},
         {vec3_form([=](vec3* o, u32 f) {
             // The same call with the roles exchanged: now the positions are thrown away and the
             // normals go to the harness.
             std::vector<vec3> positions((size_t)f + faces_end);
             return buffgen_voxels_faces(a, b, c, shared->bytes.data(), 0.5f, positions.data(), o, f);
         })},
         index_form(
             [=](u32* o, u32 base, u32 f) { return buffgen_quads_indices(faces_end / 4, o, base, f); }),
         after});
}

void add_voxel_cases(Cases& cases)
{
    // From here the shapes grow from a lone voxel to two that touch along z, whose common faces
    // are not exposed, and then to a chain of five that runs along x and turns into y and z.
    add_voxels(cases, "one", voxel_grid(1, 1, 1, {{0, 0, 0}}));
    add_voxels(cases, "pair z", voxel_grid(1, 1, 2, {{0, 0, 0}, {0, 0, 1}}));
    add_voxels(cases, "l-shape",
               voxel_grid(3, 2, 2, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {2, 1, 1}}));
    // The border cells sit at x = -1, at x = 2 just past the two cells of that axis, and at z = 1
    // just past the single layer. Two of them touch the filled voxel and one touches an empty
    // cell.
    add_voxels(cases, "border", voxel_grid(2, 1, 1, {{0, 0, 0}}, {{-1, 0, 0}, {2, 0, 0}, {0, 0, 1}}));
    // Empty in two ways: first a 2x2x2 grid with no voxel filled, then one with no cells along the
    // first axis. The second still has 2 * 4 * 4 = 32 border bytes, so the writers receive a valid
    // pointer.
    add_voxels(cases, "empty", voxel_grid(2, 2, 2, {}));
    add_voxels(cases, "a0", voxel_grid(0, 2, 2, {}));

    // A 3x3x3 block has a single inner cell and a 2x2x2 block has none. The sizes with a 1 are one
    // layer thick, along the first axis and then along the last, and 4x3x5 has three different
    // sides, so exchanged axes show. The last two rows put a zero on either end.
    struct Shell {
        u32 a, b, c;
    } shells[] = {{3, 3, 3}, {1, 4, 4}, {2, 2, 2}, {4, 4, 1}, {4, 3, 5}, {0, 3, 3}, {3, 3, 0}};
    const Result after = Result::FirstPlusCount;
    for (Shell s : shells)
        cases.push_back(
            {"shell " + std::to_string(s.a) + "x" + std::to_string(s.b) + "x" + std::to_string(s.c),
             buffgen_shell_vertex_count(s.a, s.b, s.c),
             buffgen_shell_index_count(s.a, s.b, s.c),
             {vec3_form([=](vec3* o, u32 f) { return buffgen_shell_positions(s.a, s.b, s.c, 1.5f, o, f); })},
             {vec3_form([=](vec3* o, u32 f) { return buffgen_shell_normals(s.a, s.b, s.c, o, f); })},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_shell_indices(s.a, s.b, s.c, o, b, f); },
                        IndexArgs::BaseFirst, after),
             after});
}

void add_cursor_cases(Cases& cases)
{
    // The modes 1, 2 and 3 are followed by 0 and 4, the values just outside that range. The mode
    // decides the counts, so it goes to the count functions as well as to the writers.
    for (u64 mode : {1u, 2u, 3u, 0u, 4u})
        cases.push_back(
            {"cursor mode" + std::to_string(mode),
             buffgen_cursor_vertex_count(mode),
             buffgen_cursor_index_count(mode),
             {vec3_form([=](vec3* o, u32 f) {
                 return buffgen_cursor_positions(mode, 2, 0.1f, 0.8f, 0.3f, 0.6f, o, f);
             })},
             {vec3_form([=](vec3* o, u32 f) { return buffgen_cursor_normals(mode, o, f); }),
              floats4_form([=](f32* o, u32 f) { return buffgen_cursor_normals4(mode, o, f); })},
             index_form([=](u32* o, u32 b, u32 f) { return buffgen_cursor_indices(mode, o, b, f); })});
    // The second cube faces inward with outward normals: no facing check here.
    cases.push_back(
        {"cube_pair",
         buffgen_cube_pair_vertex_count(),
         buffgen_cube_pair_index_count(),
         {vec3_form([](vec3* o, u32 f) { return buffgen_cube_pair_positions(1, 0.5f, o, f); })},
         {vec3_form(buffgen_cube_pair_normals), floats4_form(buffgen_cube_pair_normals4, std::nullopt)},
         index_form(buffgen_cube_pair_indices),
         Result::Count,
         NormalCheck::Exempt});
    // The bevel is tried at 0.3 and at 0, where its faces lose their area. With sides of 2 and 1,
    // a bevel of 0.3 from both sides leaves 0.4 of the shorter one. The counts do not depend on
    // the bevel.
    for (f32 bevel : {0.3f, 0.0f})
        cases.push_back({"plate b" + num(bevel),
                         buffgen_plate_vertex_count(),
                         buffgen_plate_index_count(),
                         {vec3_form([=](vec3* o, u32 f) {
                             return buffgen_plate_positions(0, 2, 0, 1, bevel, 0.2f, o, f);
                         })},
                         {},
                         index_form(buffgen_plate_indices)});
}

} // namespace

// Builds the complete list anew on each call, in a fixed order. The count functions run while it
// is built, and so does the voxel face writer, so a crash there appears before a test has looked
// at a case. The cases own or share their inputs and stay usable after this function returns.
std::vector<MeshCase> buffgen_all_cases()
{
    std::vector<MeshCase> cases;
    add_basic_cases(cases);
    add_box_cases(cases);
    add_solid_cases(cases);
    add_disc_circle_lathe_cases(cases);
    add_revolution_cases(cases);
    add_grid_cases(cases);
    add_refined_cases(cases);
    add_voxel_cases(cases);
    add_cursor_cases(cases);
    return cases;
}

// Returns the cases whose names start with the prefix, in list order. The test is on text and not
// on families: "cube" also picks "cube8" and "cube_pair", while "cube " with a space leaves these
// two out. An empty prefix returns the whole list. When nothing matches the result is empty and no
// failure is reported, so a caller that loops over it would test nothing.
std::vector<MeshCase> buffgen_cases_named(const std::string& prefix)
{
    std::vector<MeshCase> picked;
    // The loop keeps the temporary list alive until it ends, so c is valid inside the body. The
    // cases that match are copied out.
    for (MeshCase& c : buffgen_all_cases())
        if (c.name.rfind(prefix, 0) == 0)
            picked.push_back(c);
    return picked;
}

// Finds one case by its full name and returns a copy of the first match, so a name used twice
// would hide the later case.
MeshCase buffgen_case(const std::string& name)
{
    for (MeshCase& c : buffgen_all_cases())
        if (c.name == name)
            return c;
    // The failure is recorded without ending the test, because the fatal form needs a function
    // that returns nothing. The caller goes on with an empty case, whose missing writers it must
    // not call.
    ADD_FAILURE() << "no case " << name;
    return {};
}
