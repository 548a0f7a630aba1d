// The harness over every generator: results equal the count functions, the
// slots around the written range stay untouched, indices stay inside their
// shape, a shifted first and base give the same mesh, and normals are unit
// vectors on the side their triangles face.
#include "buffgen_cases.h"

namespace {

const u32 SHIFTED_FIRST = 7;
const u32 SHIFTED_BASE = 1000;

bool same_bits(const std::vector<vec3>& a, const std::vector<vec3>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (!vec3_bits_eq(a[i], b[i]))
            return false;
    return true;
}

// Every form at first 0 and at a shifted first writes the same elements.
void check_forms(const std::vector<AttrForm>& forms, const MeshCase& c, const char* what)
{
    std::vector<vec3> reference = run_attr(forms[0], c.vertex_count, 0, c.result);
    for (size_t k = 0; k < forms.size(); k++)
        for (u32 first : {0u, SHIFTED_FIRST}) {
            std::vector<vec3> got = run_attr(forms[k], c.vertex_count, first, c.result);
            EXPECT_TRUE(same_bits(got, reference)) << what << " form " << k << " first " << first;
        }
}

void check_indices(const MeshCase& c)
{
    const IndexForm& form = *c.indices;
    std::vector<u32> reference = run_indices(form, c.index_count, 0, 0);
    for (u32 i : reference)
        EXPECT_LT(i, c.vertex_count);
    std::vector<std::pair<u32, u32>> shifts; // (base, first)
    switch (form.args) {
    case IndexArgs::BaseFirst:
        shifts = {{SHIFTED_BASE, SHIFTED_FIRST}, {0, SHIFTED_FIRST}, {SHIFTED_BASE, 0}};
        break;
    case IndexArgs::BaseOnly:
        shifts = {{SHIFTED_BASE, 0}};
        break;
    case IndexArgs::FirstOnly:
        shifts = {{SHIFTED_BASE, SHIFTED_FIRST}};
        break;
    case IndexArgs::None:
        break;
    }
    for (auto [base, first] : shifts) {
        std::vector<u32> got = run_indices(form, c.index_count, base, first);
        u32 offset = form.args == IndexArgs::FirstOnly ? 0 : base;
        ASSERT_EQ(got.size(), reference.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_GE(got[i], offset) << "base " << base << " first " << first << " at " << i;
            EXPECT_EQ(got[i] - offset, reference[i]) << "base " << base << " first " << first << " at " << i;
        }
    }
}

// Unit normals on the side of every triangle they belong to; triangles of
// (next to) zero area have no side.
void check_normals(const MeshCase& c)
{
    Mesh m = case_mesh(c);
    for (size_t i = 0; i < m.normals.size(); i++)
        EXPECT_NEAR(dlength(to_d(m.normals[i])), 1.0, 1e-5) << "normal " << i;
    if (c.normal_check == NormalCheck::Exempt || !c.indices)
        return;
    double largest = 0;
    for (size_t t = 0; 3 * t + 2 < m.indices.size(); t++)
        largest = std::max(largest, dlength(triangle_area2(m, t)));
    for (size_t t = 0; 3 * t + 2 < m.indices.size(); t++) {
        dvec3 a = triangle_area2(m, t);
        double len = dlength(a);
        if (len <= largest * 1e-6)
            continue;
        for (int k = 0; k < 3; k++) {
            u32 v = m.indices[3 * t + k];
            EXPECT_GT(ddot(a, to_d(m.normals[v])) / len, 0.0) << "triangle " << t << " vertex " << v;
        }
    }
}

TEST(BuffgenHarness, EveryGeneratorKeepsTheCallingConventions)
{
    std::vector<MeshCase> cases = buffgen_all_cases();
    ASSERT_FALSE(cases.empty());
    for (const MeshCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.positions.empty());
        check_forms(c.positions, c, "positions");
        if (!c.normals.empty()) {
            check_forms(c.normals, c, "normals");
            check_normals(c);
        }
        if (c.indices)
            check_indices(c);
    }
}

} // namespace
