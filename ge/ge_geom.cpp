// Graphics engine geometry: vertex fetch, transform, projection, lighting,
// primitive assembly, vertex stores and near-plane clipping.
#include "common/log.h"
#include "ge/ge_internal.h"

// Counts the clip log lines written so far; ge_clip_triangle logs only while it is below 40, and
// nothing in this file resets it.
static u32 g_cliplog_count = 0;

// Settings resolved at the entry of each operation of this file.
static s32 s_half = 0, s_nolight = 0;
// Copies the two settings that vec, mat and light read into file statics. Each public entry calls
// it first; the static helpers (project, light, fetch) do not, so they rely on an entry having run
// it.
static inline void resolve() {
    const GeEnv &env = ge_env();
    s_half = env.half;
    s_nolight = env.nolight;
}

// vec decodes a 16-bit vector value and mat a register's low 16 bits as a matrix entry: with
// s_half, a half float or an s16 over 4096 respectively, otherwise both use ge_gf16f.
static inline float vec(u32 h) { return ge_vec_value((u16)h, s_half); }
static inline float mat(const GeState *ge, int r) { return ge_mat_value((u16)ge->regs[r], s_half); }

// Position takes two words (x and y, then z in the low half of the second). One word is added for
// each of flag 0x20 (normal, whose nx shares the second word), 0x10 (texture) and 0x08 (colour).
// Example: f = 0x38 gives 5 words.
static inline u32 vertex_stride_words(u32 f) {
    return 2 + ((f & 0x20) ? 1 : 0) + ((f & 0x10) ? 1 : 0) + ((f & 0x08) ? 1 : 0);
}

// With flag 0x40, 16-bit indices follow the command word, two per word: index i is the low half of
// word i/2 when i is even and the high half when odd. The index is then scaled by 4 bytes from
// vertex_base. Example: i = 3 reads the high half of the word at pc + 8. Without the flag,
// vertices lie inline after the command word.
u32 ge_vertex_address(GeState *ge, u32 pc, u32 w, u32 i) {
    u32 f = (w >> 16) & 0xFF;
    if (f & 0x40) {
        u32 ta = pc + 4 + 4 * (i / 2);
        u32 off = ta - GE_RAM_BASE;
        // An index word outside RAM gives vertex_base, as index 0 would.
        if (ge->ram == nullptr || off >= ge->ram_size - 3)
            return ge->vertex_base;
        u32 word = ge_read32(ge, ta);
        u32 idx = (i & 1) ? (word >> 16) : (word & 0xFFFF);
        return ge->vertex_base + 4 * idx;
    }
    return pc + 4 + i * 4 * vertex_stride_words(f);
}

// Scale and model transform (shared by the fetch and the vertex store).
static inline void model_transform(const GeState *ge, float x, float y, float z, float out[3], float scaled[3]) {
    // Applies the scale registers 0x3C-0x3E first. The 3x3 rows start at 0x40 + 3k and the
    // translation is at 0x4C-0x4E. scaled returns the values before the matrix, for the store
    // trace.
    float xs = x * mat(ge, 0x3C), ys = y * mat(ge, 0x3D), zs = z * mat(ge, 0x3E);
    scaled[0] = xs;
    scaled[1] = ys;
    scaled[2] = zs;
    for (int k = 0; k < 3; ++k)
        out[k] =
            mat(ge, 0x40 + 3 * k) * xs + mat(ge, 0x41 + 3 * k) * ys + mat(ge, 0x42 + 3 * k) * zs + mat(ge, 0x4C + k);
}

static void project(GeState *ge, GeVertex *v);
void ge_project_vertex(GeState *ge, GeVertex *v) {
    resolve();
    project(ge, v);
}

static void project(GeState *ge, GeVertex *v) {
    float near = vec(ge->regs[0x74]);
    // The threshold sits slightly below the near value that ge_clip_triangle gives its
    // intersection points (near, or 0.01 when near <= 0). Points placed exactly on the plane
    // therefore project as in front.
    float nearp = near > 0 ? near * 0.999f : 0.00999f;
    // Vertices short of the threshold get zero screen coordinates and in_front 0, and
    // ge_clip_triangle decides their fate.
    if (v->cz >= nearp) {
        v->in_front = 1;
        v->sx = v->cx * vec(ge->regs[0x78]) / v->cz + (float)ge->offset_x;
        v->sy = v->cy * vec(ge->regs[0x79]) / v->cz + (float)ge->offset_y;
    } else {
        v->in_front = 0;
        v->sx = 0;
        v->sy = 0;
    }
}

static void light(GeState *ge, GeVertex *v, float nx, float ny, float nz);
void ge_light_vertex(GeState *ge, GeVertex *v, float nx, float ny, float nz) {
    resolve();
    light(ge, v, nx, ny, nz);
}

// A normal through the model matrix (its rotation part, without the
// translation).
static void transform_normal(GeState *ge, float nx, float ny, float nz, float out[3]) {
    // Unlike model_transform, the scale registers 0x3C-0x3E are not applied here.
    for (int k = 0; k < 3; ++k)
        out[k] = mat(ge, 0x40 + 3 * k) * nx + mat(ge, 0x41 + 3 * k) * ny + mat(ge, 0x42 + 3 * k) * nz;
}

static void light(GeState *ge, GeVertex *v, float nx, float ny, float nz) {
    // Returns full white when lighting is off, either through the environment or through
    // render_flags bit 0.
    if (s_nolight || !(ge_settings()->render_flags & 1)) {
        v->lr = v->lg = v->lb = 1.0f;
        return;
    }
    float n[3];
    transform_normal(ge, nx, ny, nz, n);
    float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A zero-length normal stays zero, so only the ambient term survives.
    if (len > 0) {
        n[0] /= len;
        n[1] /= len;
        n[2] /= len;
    }
    u32 amb = ge->regs[0x70];
    // Ambient from register 0x70 as three 5-bit channels, red lowest, each over 31. Example:
    // 0x0421 gives 1/31 per channel.
    float f[3] = {(float)(amb & 0x1F) / 31.0f, (float)((amb >> 5) & 0x1F) / 31.0f, (float)((amb >> 10) & 0x1F) / 31.0f};
    for (int k = 0; k < 3; ++k) {
        // Three directional lights: direction k at registers 0x60 + 4k to 0x62 + 4k, and colour at
        // 0x6C + k in the same 5-5-5 layout. A zero-length direction is skipped.
        float dx = vec(ge->regs[0x60 + 4 * k]), dy = vec(ge->regs[0x61 + 4 * k]), dz = vec(ge->regs[0x62 + 4 * k]);
        float dl = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (dl == 0)
            continue;
        // Dividing by the direction's length makes t the cosine between the light and the unit
        // normal. Only lights facing the surface (t > 0) add.
        float t = (dx * n[0] + dy * n[1] + dz * n[2]) / dl;
        if (t > 0) {
            u32 c = ge->regs[0x6C + k];
            f[0] += (float)(c & 0x1F) / 31.0f * t;
            f[1] += (float)((c >> 5) & 0x1F) / 31.0f * t;
            f[2] += (float)((c >> 10) & 0x1F) / 31.0f * t;
        }
    }
    // Only the upper clamp is needed: the ambient and every added term are non-negative.
    v->lr = f[0] > 1.0f ? 1.0f : f[0];
    v->lg = f[1] > 1.0f ? 1.0f : f[1];
    v->lb = f[2] > 1.0f ? 1.0f : f[2];
}

static GeVertex fetch(GeState *ge, u32 a, u32 flags);
GeVertex ge_fetch_vertex(GeState *ge, u32 a, u32 flags) {
    resolve();
    return fetch(ge, a, flags);
}

// The words of one vertex in a list: position, then the normal, texture
// coordinates and colour when the flags say they are there.
struct RawVertex {
    // The normal stays 0 when flag 0x20 is clear, because read_vertex value-initialises the
    // record.
    float x, y, z, nx, ny, nz;
    u32 tex;    // texture coordinate word (0 when absent)
    u32 colour; // colour word (0x7FFF when absent)
};

static RawVertex read_vertex(GeState *ge, u32 a, u32 flags) {
    RawVertex r{};
    // Reads outside RAM come back as 0 through ge_read32. p then walks the optional words in the
    // order normal, texture, colour.
    u32 w0 = ge_read32(ge, a), w1 = ge_read32(ge, a + 4);
    r.x = vec(w0 & 0xFFFF);
    r.y = vec(w0 >> 16);
    r.z = vec(w1 & 0xFFFF);
    u32 p = a + 8;
    if (flags & 0x20) {
        u32 w2 = ge_read32(ge, p);
        r.nx = vec(w1 >> 16);
        r.ny = vec(w2 & 0xFFFF);
        r.nz = vec(w2 >> 16);
        p += 4;
    }
    if (flags & 0x10) {
        r.tex = ge_read32(ge, p);
        p += 4;
    }
    r.colour = (flags & 0x08) ? ge_read32(ge, p) : 0x7FFFu;
    return r;
}

static GeVertex fetch(GeState *ge, u32 a, u32 flags) {
    // Without flag 0x10, u and v keep their zero initial values.
    GeVertex v{};
    const RawVertex r = read_vertex(ge, a, flags);
    if (flags & 0x10) {
        v.u = vec(r.tex & 0xFFFF);
        v.v = vec(r.tex >> 16);
    }
    v.colour = (u16)(r.colour & 0xFFFF);
    float wm[3], sc[3];
    model_transform(ge, r.x, r.y, r.z, wm, sc);
    float c[3];
    // The view matrix has rows at 0x50 + 3k and translation at 0x5C-0x5E. It is applied to the
    // world position to give camera coordinates before projection.
    for (int k = 0; k < 3; ++k)
        c[k] = mat(ge, 0x50 + 3 * k) * wm[0] + mat(ge, 0x51 + 3 * k) * wm[1] + mat(ge, 0x52 + 3 * k) * wm[2] +
               mat(ge, 0x5C + k);
    v.cx = c[0];
    v.cy = c[1];
    v.cz = c[2];
    project(ge, &v);
    // Lighting needs the normal words; vertices without them are drawn at full white.
    if (flags & 0x20)
        light(ge, &v, r.nx, r.ny, r.nz);
    else
        v.lr = v.lg = v.lb = 1.0f;
    return v;
}

// ---------------------------------------------------------------------------
// Vertex store.
// ---------------------------------------------------------------------------
static void store_vertices(GeState *ge, u32 pc, u32 w) {
    // Each of the n vertices is read through ge_vertex_address, whether inline or indexed. Its
    // world position and transformed normal are written back into RAM.
    u32 f = (w >> 16) & 0xFF, n = w & 0xFFFF;
    for (u32 i = 0; i < n; ++i) {
        const RawVertex r = read_vertex(ge, ge_vertex_address(ge, pc, w, i), f);
        float wm[3], sc[3], nm[3];
        model_transform(ge, r.x, r.y, r.z, wm, sc);
        transform_normal(ge, r.nx, r.ny, r.nz, nm);
        // Output records are 20 bytes regardless of the input stride: six float16 halves in three
        // words, then the raw texture and colour words.
        u32 d = ge->vertex_base + 20 * i;
        auto enc = [](float v) { return (u32)ge_float16_from_double((double)v); };
        ge_write32(ge, d, enc(wm[0]) | enc(wm[1]) << 16);
        ge_write32(ge, d + 4, enc(wm[2]) | enc(nm[0]) << 16);
        ge_write32(ge, d + 8, enc(nm[1]) | enc(nm[2]) << 16);
        ge_write32(ge, d + 12, r.tex);
        ge_write32(ge, d + 16, r.colour);
        // Only the first vertex of each store is traced.
        if (ge->trace_flag && i == 0)
            log_out("[GET]   store %08X: (%.3f %.3f %.3f) -> (%.3f %.3f %.3f)\n", d, (double)sc[0], (double)sc[1],
                    (double)sc[2], (double)wm[0], (double)wm[1], (double)wm[2]);
    }
}

// ---------------------------------------------------------------------------
// Primitive assembly.
// ---------------------------------------------------------------------------
u32 ge_draw_primitive(GeState *ge, u32 pc, u32 w) {
    resolve();
    // Op 0x0A takes no vertices: it loads vertex_base from the following word and skips both
    // words.
    u32 op = w >> 24, f = (w >> 16) & 0xFF, n = w & 0xFFFF;
    if (op == 0x0A) {
        ge->vertex_base = ge_read32(ge, pc + 4);
        return pc + 8;
    }
    // Indexed commands take the command word plus ceil(n/2) index words; inline ones take 1 +
    // n*stride. Example: indexed n = 5 gives 4 words, so next = pc + 16.
    u32 len = (f & 0x40) ? 1 + (n + 1) / 2 : 1 + n * vertex_stride_words(f);
    u32 next = pc + 4 * len;
    // Op 0x67 or flag 0x80 turns the command into a vertex store, charged at the store rate and
    // drawing nothing.
    if (op == 0x67 || (f & 0x80)) {
        ge_charge_overhead((u64)n * GE_WORK_VERTEX_STORE);
        store_vertices(ge, pc, w);
        return next;
    }
    // Fewer than 3 vertices form no triangle, and nothing is charged.
    if (n < 3)
        return next;
    ge_charge_overhead((u64)n * GE_WORK_VERTEX);
    // One command holds up to 65,533 triangles: a list past its bound stops
    // between two of them.
    GeVertex v[3];
    if (op == 0x40) {
        v[0] = fetch(ge, ge_vertex_address(ge, pc, w, 0), f);
        v[1] = fetch(ge, ge_vertex_address(ge, pc, w, 1), f);
        for (u32 i = 2; i < n && !ge_list_over_budget(); ++i) {
            GeVertex vi = fetch(ge, ge_vertex_address(ge, pc, w, i), f);
            // In the strip, odd triangles swap their first two vertices so the winding alternates
            // back. Example: i = 2 draws (0,1,2), i = 3 draws (2,1,3).
            if (i & 1)
                ge_clip_triangle(ge, &v[1], &v[0], &vi);
            else
                ge_clip_triangle(ge, &v[0], &v[1], &vi);
            v[0] = v[1];
            v[1] = vi;
        }
    } else if (op == 0x6F) {
        v[0] = fetch(ge, ge_vertex_address(ge, pc, w, 0), f);
        v[1] = fetch(ge, ge_vertex_address(ge, pc, w, 1), f);
        // In the fan, v[0] stays the first vertex and each new vertex pairs with the previous one.
        for (u32 i = 2; i < n && !ge_list_over_budget(); ++i) {
            GeVertex vi = fetch(ge, ge_vertex_address(ge, pc, w, i), f);
            ge_clip_triangle(ge, &v[0], &v[1], &vi);
            v[1] = vi;
        }
    } else { // 0x44 list
        // List: consecutive groups of three. Leftover vertices are ignored; n = 7 draws vertices
        // 0-2 and 3-5 and drops 6.
        for (u32 k = 2; k < n && !ge_list_over_budget(); k += 3) {
            for (u32 j = 0; j < 3; ++j)
                v[j] = fetch(ge, ge_vertex_address(ge, pc, w, k - 2 + j), f);
            ge_clip_triangle(ge, &v[0], &v[1], &v[2]);
        }
    }
    return next;
}

// ---------------------------------------------------------------------------
// Near-plane clipping.
// ---------------------------------------------------------------------------
void ge_clip_triangle(GeState *ge, const GeVertex *p0, const GeVertex *p1, const GeVertex *p2) {
    resolve();
    const GeVertex *P[3] = {p0, p1, p2};
    int front = p0->in_front + p1->in_front + p2->in_front;
    // The trace counts every triangle. It grows the screen and depth bounds only for triangles
    // wholly in front, and counts the rest as behind or crossing.
    if (ge->trace_flag) {
        g_ge_model.tris++;
        if (p0->in_front && p1->in_front && p2->in_front) {
            for (int i = 0; i < 3; ++i) {
                g_ge_model.minx = std::fmin(g_ge_model.minx, P[i]->sx);
                g_ge_model.maxx = std::fmax(g_ge_model.maxx, P[i]->sx);
                g_ge_model.miny = std::fmin(g_ge_model.miny, P[i]->sy);
                g_ge_model.maxy = std::fmax(g_ge_model.maxy, P[i]->sy);
                g_ge_model.minz = std::fmin(g_ge_model.minz, P[i]->cz);
                g_ge_model.maxz = std::fmax(g_ge_model.maxz, P[i]->cz);
            }
        } else if (!p0->in_front && !p1->in_front && !p2->in_front) {
            g_ge_model.behind++;
        } else {
            g_ge_model.crossing++;
        }
    }
    if (p0->in_front && p1->in_front && p2->in_front) {
        ge_setup_triangle(ge, p0, p1, p2);
        return;
    }
    if (!p0->in_front && !p1->in_front && !p2->in_front)
        return;
    (void)front;
    // With clipping off in the environment, triangles that cross the near plane are dropped.
    if (ge_env().clip == 0)
        return;
    float nr = vec(ge->regs[0x74]);
    float nearc = nr > 0 ? nr : 0.01f;
    if (ge_env().cliplog && g_cliplog_count < 40) {
        g_cliplog_count++;
        log_out("[CLIP] z %.3f %.3f %.3f  vx %.2f %.2f %.2f  vy %.2f %.2f %.2f near %.4f c %04X\n", (double)p0->cz,
                (double)p1->cz, (double)p2->cz, (double)p0->cx, (double)p1->cx, (double)p2->cx, (double)p0->cy,
                (double)p1->cy, (double)p2->cy, (double)nearc, p0->colour);
    }
    GeVertex out[4];
    int cnt = 0;
    // Each edge contributes its start vertex if that vertex is in front, plus a point on the plane
    // if the edge crosses it. One vertex in front gives 3 outputs, two give 4. Example: cz 2, 0.5,
    // 0.5 with near 1 gives t = 2/3 on edge 0-1 and t = 1/3 on edge 2-0, making one triangle.
    for (int i = 0; i < 3; ++i) {
        const GeVertex *a = P[i];
        const GeVertex *b = P[(i + 1) % 3];
        if (a->in_front)
            out[cnt++] = *a;
        if (a->in_front != b->in_front && cnt < 4) {
            float t = (nearc - a->cz) / (b->cz - a->cz);
            // The point starts as a copy of a, and so keeps a's colour. The attributes are
            // interpolated, and project gives it screen coordinates.
            GeVertex p = *a;
            p.cx = a->cx + (b->cx - a->cx) * t;
            p.cy = a->cy + (b->cy - a->cy) * t;
            p.u = a->u + (b->u - a->u) * t;
            p.v = a->v + (b->v - a->v) * t;
            p.lr = a->lr + (b->lr - a->lr) * t;
            p.lg = a->lg + (b->lg - a->lg) * t;
            p.lb = a->lb + (b->lb - a->lb) * t;
            p.cz = nearc;
            p.colour = a->colour;
            project(ge, &p);
            out[cnt++] = p;
        }
    }
    // The clipped polygon is drawn as a fan from out[0]: one triangle for 3 points, two for 4.
    for (int k = 2; k < cnt; ++k)
        ge_setup_triangle(ge, &out[0], &out[k - 1], &out[k]);
}
