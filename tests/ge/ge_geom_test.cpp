// Geometry: assembly, vertex addressing, vertex stores, projection,
// near-plane clipping and lighting.
#include <array>
#include "ge_harness.h"

// Writes GeFloat16 1.0 into 0x3C–0x3E, 0x40/0x44/0x48, 0x50/0x54/0x58 and 0x78/0x79, so a test can
// change one register and see its effect alone.
static void identity_transform(GeHarness &h) {
    u32 *r = h.ge.regs;
    r[0x3C] = r[0x3D] = r[0x3E] = f16(1);
    r[0x40] = r[0x44] = r[0x48] = f16(1);
    r[0x50] = r[0x54] = r[0x58] = f16(1);
    r[0x78] = r[0x79] = f16(1);
}

// Holds the colours of each triangle's vertices as the observer receives them. The tests store a
// vertex's index as its colour, so these entries read as index triples.
static std::vector<std::array<int, 3>> g_tris;
static void record_tri(const GeVertex *a, const GeVertex *b, const GeVertex *c) {
    g_tris.push_back({a->colour, b->colour, c->colour});
}

// A strip (0x40) takes (i-2, i-1, i) and swaps the first two on odd i, so n = 4 gives (0,1,2) and
// (2,1,3). A fan (0x6F) pins vertex 0. Any other op takes separate groups of three and drops one
// or two leftover vertices, so n = 7 gives two triangles. With n below 3, every op gives none.
static std::vector<std::array<int, 3>> expected(u32 op, int n) {
    std::vector<std::array<int, 3>> t;
    if (op == 0x40)
        for (int i = 2; i < n; ++i)
            t.push_back(i & 1 ? std::array<int, 3>{i - 1, i - 2, i} : std::array<int, 3>{i - 2, i - 1, i});
    else if (op == 0x6F)
        for (int i = 2; i < n; ++i)
            t.push_back({0, i - 1, i});
    else
        for (int k = 2; k < n; k += 3)
            t.push_back({k - 2, k - 1, k});
    return t;
}

TEST(GeGeometry, AssemblyStripFanListIndexedOrNot) {
    for (u32 op : {0x40u, 0x6Fu, 0x44u})
        for (int indexed = 0; indexed < 2; ++indexed)
            for (int n = 0; n <= 7; ++n) {
                GeHarness h;
                identity_transform(h);
                g_tris.clear();
                g_ge_setup_observer = record_tri;
                // Flag 0x08 makes each record three words, and the third word comes back as the
                // colour. Flag 0x40 makes the command read 16-bit indices in place of inline
                // records.
                u32 f = 0x08 | (indexed ? 0x40 : 0);
                u32 base = 0x10A00000;
                h.ge.vertex_base = base;
                u32 start = h.at();
                // The op goes in the top byte, the flags in the next byte and the vertex count in
                // the low bits.
                h.emit(op << 24 | f << 16 | (u32)n);
                if (indexed) {
                    // Vertex i is record n - 1 - i; indices count words (3 per record).
                    for (int i = 0; i < n; i += 2) {
                        // Each word holds two indices, low half first, and an odd count leaves the
                        // last high half 0. For n = 3 the words are 0x00030006 and 0; record 2 at
                        // base + 24 holds colour 0, so vertex 0 still has colour 0.
                        u32 lo = 3 * (n - 1 - i), hi = i + 1 < n ? 3 * (n - 2 - i) : 0;
                        h.emit(lo | hi << 16);
                    }
                    for (int k = 0; k < n; ++k) {
                        h.w32(base + 12 * k, half2(k, 0));
                        h.w32(base + 12 * k + 4, f16(1));
                        h.w32(base + 12 * k + 8, (u32)(n - 1 - k));
                    }
                } else {
                    for (int i = 0; i < n; ++i)
                        h.emit({half2(i, 0), f16(1), (u32)i});
                }
                u32 after = h.at();
                h.run(start);
                // The walker must resume just past the command's index or record words, for odd n
                // as well.
                EXPECT_EQ(g_ge_trace.prev_addr, after) << std::hex << op << " n " << n;
                EXPECT_EQ(g_tris, expected(op, n))
                    << std::hex << op << " n " << std::dec << n << " indexed " << indexed;
            }
}

TEST(GeGeometry, IndexedVertexAddresses) {
    GeHarness h;
    h.ge.vertex_base = 0x10A00000;
    u32 pc = h.at();
    h.emit({0x40400003, 0x00030000, 0x00000006});
    u32 w = 0x40400003;
    // Index values are word offsets from vertex_base, so 0, 3 and 6 give +0, +12 and +24 bytes.
    // The index table starts at pc + 4.
    EXPECT_EQ(ge_vertex_address(&h.ge, pc, w, 0), 0x10A00000u);
    EXPECT_EQ(ge_vertex_address(&h.ge, pc, w, 1), 0x10A0000Cu);
    EXPECT_EQ(ge_vertex_address(&h.ge, pc, w, 2), 0x10A00018u);
    // An index table outside RAM gives the vertex base.
    EXPECT_EQ(ge_vertex_address(&h.ge, 0x20000000, w, 1), 0x10A00000u);
    // Strided: stride of 2 + N + T + C words.
    EXPECT_EQ(ge_vertex_address(&h.ge, pc, 0x40380003, 2), pc + 4 + 2 * 20);
    EXPECT_EQ(ge_vertex_address(&h.ge, pc, 0x40000003, 2), pc + 4 + 2 * 8);
}

// A record with only x/y and z gets colour 0x7FFF and full light factors even with lighting
// enabled. It projects to sx = x/z = 1/3.
TEST(GeGeometry, VertexDefaults) {
    GeHarness h;
    identity_transform(h);
    ge_settings()->render_flags = 1; // lighting on
    u32 a = h.at();
    h.emit({half2(1, 2), f16(3)});
    GeVertex v = ge_fetch_vertex(&h.ge, a, 0);
    EXPECT_EQ(v.colour, 0x7FFF);
    EXPECT_EQ(v.lr, 1.0f);
    EXPECT_EQ(v.lg, 1.0f);
    EXPECT_EQ(v.lb, 1.0f);
    EXPECT_EQ(v.cz, 3.0f);
    EXPECT_EQ(v.sx, 1.0f / 3.0f);
    EXPECT_EQ(v.in_front, 1);
}

TEST(GeGeometry, VertexStoreIsByteExact) {
    {
        GeHarness h;
        identity_transform(h);
        h.ge.regs[0x3C] = f16(2);
        h.ge.regs[0x4C] = f16(0.5);
        h.ge.vertex_base = 0x10A00000;
        // Op 0x67 with count 2 stores each vertex as five words: the x/y pair, z, two zero words
        // and colour 0x7FFF. With 0x3C = 2 and 0x4C = 0.5, x 1 becomes 2.5 and x 2 becomes 4.5,
        // while y stays 2. The zero at +40 shows nothing is written past the two records.
        h.emit({0x67000002, half2(1, 2), f16(3), half2(2, 2), f16(3)}).run();
        const u32 want[10] = {half2(2.5, 2), f16(3), 0, 0, 0x7FFF, half2(4.5, 2), f16(3), 0, 0, 0x7FFF};
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(h.r32(0x10A00000 + 4 * i), want[i]) << i;
        EXPECT_EQ(h.r32(0x10A00000 + 40), 0u);
    }
    {
        GeHarness h;
        identity_transform(h);
        h.ge.regs[0x40] = h.ge.regs[0x44] = h.ge.regs[0x48] = f16(2);
        h.ge.regs[0x4C] = f16(0.5);
        h.ge.vertex_base = 0x10A00000;
        // Bit 23 on a strip stores too; flags normal, texture and colour.
        h.emit({0x40B80001, half2(1, 2), f16(3) | (u32)f16(1) << 16, half2(0.5, 0), 0xAAAA5555, 0x12345678}).run();
        // x = 1·2 + 0.5 = 2.5, y = 4 and z = 6; the upper half 1 becomes 2 and the pair (0.5, 0)
        // becomes (1, 0). The last two words are copied unchanged.
        const u32 want[5] = {half2(2.5, 4), f16(6) | (u32)f16(2) << 16, half2(1, 0), 0xAAAA5555, 0x12345678};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(h.r32(0x10A00000 + 4 * i), want[i]) << i;
        // A single vertex forms no triangle.
        EXPECT_EQ(h.ge.stat_triangles, 0u);
    }
}

TEST(GeGeometry, InFrontBoundary) {
    GeHarness h;
    identity_transform(h);
    h.ge.regs[0x74] = f16(1);
    GeVertex v{};
    // The bound is register 0x74 times 0.999, computed in float, and a z exactly on it counts as
    // in front.
    v.cz = 1.0f * 0.999f;
    ge_project_vertex(&h.ge, &v);
    EXPECT_EQ(v.in_front, 1);
    v.cz = std::nextafter(1.0f * 0.999f, 0.0f);
    ge_project_vertex(&h.ge, &v);
    EXPECT_EQ(v.in_front, 0);
    EXPECT_EQ(v.sx, 0.0f);
    // A zero 0x74 still leaves z = 0 behind, while z = 0.00999 is in front and projects to cx/cz +
    // offset_x.
    h.ge.regs[0x74] = 0;
    v.cz = 0;
    ge_project_vertex(&h.ge, &v);
    EXPECT_EQ(v.in_front, 0);
    v.cz = 0.00999f;
    v.cx = 2;
    h.ge.offset_x = 10;
    ge_project_vertex(&h.ge, &v);
    EXPECT_EQ(v.in_front, 1);
    EXPECT_EQ(v.sx, 2 / 0.00999f + 10);
}

static std::vector<GeVertex> g_clip_out;
static void record_clip(const GeVertex *a, const GeVertex *b, const GeVertex *c) {
    g_clip_out.push_back(*a);
    g_clip_out.push_back(*b);
    g_clip_out.push_back(*c);
}

// With the plane at z = 0.5, one vertex behind yields two triangles and two behind yield one. Each
// output vertex is in front, and any vertex other than an original (z of 2 or 3) lies at z = 0.5.
TEST(GeGeometry, NearPlaneClipping) {
    struct Case {
        float z[3];
        size_t tris;
    } cases[] = {{{2, 2, 2}, 1}, {{2, 2, -1}, 2}, {{2, -1, -1}, 1}, {{-1, -1, -1}, 0}, {{-1, 2, 3}, 2}};
    for (const Case &c : cases) {
        GeHarness h;
        identity_transform(h);
        h.ge.regs[0x74] = f16(0.5);
        g_clip_out.clear();
        g_ge_setup_observer = record_clip;
        GeVertex P[3];
        for (int i = 0; i < 3; ++i) {
            P[i] = GeVertex{};
            P[i].cx = (float)i;
            P[i].cy = (float)(2 * i);
            P[i].cz = c.z[i];
            P[i].colour = (u16)i;
            P[i].lr = P[i].lg = P[i].lb = 1;
            ge_project_vertex(&h.ge, &P[i]);
        }
        ge_clip_triangle(&h.ge, &P[0], &P[1], &P[2]);
        ASSERT_EQ(g_clip_out.size(), 3 * c.tris);
        for (const GeVertex &v : g_clip_out) {
            EXPECT_EQ(v.in_front, 1);
            bool original = v.cz == 2 || v.cz == 3;
            if (!original) {
                EXPECT_EQ(v.cz, 0.5f);
            }
        }
    }
    // With VFLASH_CLIP=0 crossing triangles are dropped.
    GeHarness h;
    h.setenv_("VFLASH_CLIP", "0");
    identity_transform(h);
    g_clip_out.clear();
    g_ge_setup_observer = record_clip;
    GeVertex a = gv(0, 0, 2), b = gv(1, 0, 2), c = gv(0, 1, -1);
    // Set by hand because c is not projected. With clipping off, this crossing triangle yields
    // nothing.
    c.in_front = 0;
    ge_clip_triangle(&h.ge, &a, &b, &c);
    EXPECT_TRUE(g_clip_out.empty());
}

// Expected factors are ambient/31 plus, for each light with a direction, max(0, n·d) of the
// normalised vectors times its colour/31, clamped to 1. Colours are 5:5:5 with red lowest, so
// 0x0C41 gives 1, 2, 3 and 0x0110 gives 16, 8, 0.
TEST(GeGeometry, LightingTable) {
    struct Case {
        u32 render_flags;
        u32 ambient;
        float d0[3];
        u32 c0;
        float d1[3];
        u32 c1;
        float n[3];
        float want[3];
    } cases[] = {
        // lighting off
        {0x00, 0x7FFF, {0, 0, 1}, 0x7FFF, {0, 0, 0}, 0, {0, 0, 1}, {1, 1, 1}},
        // ambient only (no light direction)
        {0x01, 0x0C41, {0, 0, 0}, 0x7FFF, {0, 0, 0}, 0, {0, 0, 1}, {1 / 31.f, 2 / 31.f, 3 / 31.f}},
        // facing away from the light: ambient only
        {0x01, 0x0C41, {0, 0, 1}, 0x7FFF, {0, 0, 0}, 0, {0, 0, -1}, {1 / 31.f, 2 / 31.f, 3 / 31.f}},
        // direction used as given, normal and direction normalised
        {0x01, 0x0000, {0, 0, 2}, 0x0110, {0, 0, 0}, 0, {0, 0, 4}, {16 / 31.f, 8 / 31.f, 0}},
        // at 60 degrees
        {0x01, 0x0000, {0, 1, 0}, 0x7FFF, {0, 0, 0}, 0, {0, 0.5f, 0.8660254f}, {0.5f, 0.5f, 0.5f}},
        // two lights summing above 31 clamp to 1
        {0x01, 0x0000, {0, 0, 1}, 0x0014, {0, 0, 1}, 0x0014, {0, 0, 1}, {1, 0, 0}},
    };
    for (const Case &c : cases) {
        GeHarness h;
        identity_transform(h);
        ge_settings()->render_flags = c.render_flags;
        h.ge.regs[0x70] = c.ambient;
        for (int k = 0; k < 3; ++k) {
            // Light 0's direction goes in 0x60–0x62 and light 1's in 0x64–0x66. Their colours go
            // in 0x6C and 0x6D.
            h.ge.regs[0x60 + k] = f16(c.d0[k]);
            h.ge.regs[0x64 + k] = f16(c.d1[k]);
        }
        h.ge.regs[0x6C] = c.c0;
        h.ge.regs[0x6D] = c.c1;
        GeVertex v{};
        ge_light_vertex(&h.ge, &v, c.n[0], c.n[1], c.n[2]);
        EXPECT_NEAR(v.lr, c.want[0], 2e-3) << c.ambient;
        EXPECT_NEAR(v.lg, c.want[1], 2e-3) << c.ambient;
        EXPECT_NEAR(v.lb, c.want[2], 2e-3) << c.ambient;
    }
    // VFLASH_NOLIGHT forces all three light factors to 1 even when render_flags enables lighting.
    GeHarness h;
    h.setenv_("VFLASH_NOLIGHT", "1");
    identity_transform(h);
    ge_settings()->render_flags = 1;
    GeVertex v{};
    ge_light_vertex(&h.ge, &v, 0, 0, 1);
    EXPECT_EQ(v.lr + v.lg + v.lb, 3.0f);
}
