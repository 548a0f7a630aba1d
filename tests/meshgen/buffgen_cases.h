// The table of generator cases that the shape harness runs: per family a
// few parameter sets, each with its count functions' values, every
// attribute form and its index generator.
#pragma once

#include "buffgen_test_support.h"

enum class NormalCheck {
    Facing,
    Exempt
};

struct MeshCase {
    std::string name;
    u32 vertex_count;
    u32 index_count;
    std::vector<AttrForm> positions; // every form of one family; the first is the reference
    std::vector<AttrForm> normals;
    std::optional<IndexForm> indices;
    Result result = Result::Count;
    NormalCheck normal_check = NormalCheck::Facing;
};

// Shorthands for the forms.
template <typename F>
AttrForm vec3_form(F f)
{
    return {Layout::Vec3, [f](void* out, u32 first) {
                return f((vec3*)out, first);
            }};
}

template <typename F>
AttrForm vec4_form(F f, std::optional<f32> w = 0.0f)
{
    return {Layout::Vec4, [f](void* out, u32 first) { return f((vec4*)out, first); }, w};
}

// 4-float forms whose declaration takes f32*.
template <typename F>
AttrForm floats4_form(F f, std::optional<f32> w = 0.0f)
{
    return {Layout::Vec4, [f](void* out, u32 first) { return f((f32*)out, first); }, w};
}

template <typename F>
AttrForm vec2_form(F f)
{
    return {Layout::Vec2, [f](void* out, u32 first) {
                return f((vec2*)out, first);
            }};
}

template <typename F>
IndexForm index_form(F f, IndexArgs args = IndexArgs::BaseFirst, Result result = Result::Count)
{
    return {args, f, false, result};
}

// The mesh of a case with first 0 and base 0, from its reference forms.
inline Mesh case_mesh(const MeshCase& c)
{
    Mesh m;
    m.positions = run_attr(c.positions[0], c.vertex_count, 0, c.result);
    if (!c.normals.empty())
        m.normals = run_attr(c.normals[0], c.vertex_count, 0, c.result);
    if (c.indices)
        m.indices = run_indices(*c.indices, c.index_count, 0, 0);
    return m;
}

// Every case of the harness; defined in test_buffgen_cases.cpp.
std::vector<MeshCase> buffgen_all_cases();
// The cases whose name starts with the prefix.
std::vector<MeshCase> buffgen_cases_named(const std::string& prefix);
// The one case of that exact name; fails the test when it is missing.
MeshCase buffgen_case(const std::string& name);
