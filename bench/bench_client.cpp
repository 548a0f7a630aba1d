// The client presentation's per-frame work and its one parser of outside
// bytes: menu_render and menu_input on the all-types sample menu (both run
// every frame a menu is open, into arrays sized once), and model_parse on a
// 64 MiB model with every array present.
#include "base/qb_util.h"
#include "client/qb_model_loader.h"
#include "menu_preview/menu_file.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct SampleMenu {
    MenuFile file;
    std::vector<MenuGlyph> glyphs, icons;
    std::vector<MenuVertex> quads;
    std::vector<MenuTexVertex> tex;
    bool ok = false;

    SampleMenu()
    {
        u8* bytes = nullptr;
        u64 size = 0;
        if (!util_file_read(QB_SOURCE_DIR "/tools/menus/all_types.menu", &bytes, &size))
            return;
        std::string error;
        ok = menu_file_parse(std::string((const char*)bytes, size), &file, &error);
        free(bytes);
        const MenuArraySizes sizes = menu_array_sizes(&file.menu);
        glyphs.resize(sizes.glyphs);
        icons.resize(sizes.icons);
        quads.resize(4 * sizes.quads);
        tex.resize(4);
    }
    void render()
    {
        menu_render(&file.menu, file.atlas, file.advances, nullptr, glyphs.data(), quads.data(), icons.data(),
                    tex.data());
    }
    void input(MenuHover hover)
    {
        menu_input(&file.menu, hover, file.atlas, file.advances, nullptr, glyphs.data(), quads.data(),
                   icons.data());
    }
};

void BM_MenuRender(benchmark::State& state)
{
    SampleMenu m;
    if (!m.ok) {
        state.SkipWithError("cannot read the all-types sample");
        return;
    }
    for (auto _ : state) {
        m.render();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (i64)m.file.menu.widget_count);
    state.counters["glyphs"] = (f64)m.file.menu.glyph_count;
}
BENCHMARK(BM_MenuRender);

// A hovered cycle button with a label: one highlight per pass.
void BM_MenuInput(benchmark::State& state)
{
    SampleMenu m;
    if (!m.ok) {
        state.SkipWithError("cannot read the all-types sample");
        return;
    }
    m.render();
    const MenuHover hover = {m.file.menu.id, 16, 0};
    for (auto _ : state) {
        m.input(hover);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (i64)m.file.menu.widget_count);
}
BENCHMARK(BM_MenuInput);

// Every array present: 84 bytes a vertex, then one index a vertex.
std::vector<u8> big_model()
{
    const u64 target = 64ull << 20;
    const u32 vertices = (u32)((target - 32) / (84 + 4));
    std::vector<u8> bytes(32 + (u64)vertices * 88);
    const u32 header[8] = {vertices, vertices, 1, 1, 1, 1, 1, 1};
    memcpy(bytes.data(), header, sizeof(header));
    for (u64 i = 32; i < bytes.size(); i++)
        bytes[i] = (u8)(i * 131);
    return bytes;
}

void BM_ModelParse64MiB(benchmark::State& state)
{
    const std::vector<u8> bytes = big_model();
    for (auto _ : state) {
        u64 v, i;
        u8* a[MODEL_ARRAY_COUNT];
        u32* indices;
        ModelLoadResult r = model_parse(bytes.data(), bytes.size(), &v, &a[0], &a[1], &a[2], &a[3], &a[4],
                                        &a[5], &a[6], &i, &indices);
        benchmark::DoNotOptimize(r);
        for (u8* p : a)
            free(p);
        free(indices);
    }
    state.SetBytesProcessed(state.iterations() * (i64)bytes.size());
}
BENCHMARK(BM_ModelParse64MiB)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
