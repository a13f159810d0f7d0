// Graphics engine: LCD controller registers, list start and the display-list
// interpreter.
#include "common/log.h"
#include "ge/ge_internal.h"

GeTraceRegs g_ge_trace = {0, 0, 0, 0, "triangle", {0, 0, 0}};

// Commands one invocation of the interpreter may run before it gives up.
static const s32 GE_INVOCATION_BUDGET = 100000;
// Commands one top-level list may run over all its nesting levels together,
// so that a list calling itself cannot multiply the per-invocation budget.
static const s32 GE_LIST_BUDGET = 1000000;
static const int GE_MAX_DEPTH = 8;
static s32 g_list_budget = GE_LIST_BUDGET;
LOG_CAP(g_left_ram_cap, "[GE] list left RAM", 200);
LOG_CAP(g_runaway_cap, "[GE] runaway list", 200);
LOG_CAP(g_frame_stats_cap, "[GE] frame", 200);

u32 g_ge_list_starts = 0; // list starts of the process (the list dump covers the first 200)
u64 g_ge_list_work = 0;
u64 g_ge_list_overhead = 0;

// ---------------------------------------------------------------------------
// Trace line of one command.
// ---------------------------------------------------------------------------
static void trace_words(GeState *ge, u32 pc, u32 count) {
    for (u32 i = 0; i < count; ++i)
        log_out(" %08X", ge_read32(ge, pc + 4 + 4 * i));
}

static void trace_command(GeState *ge, u32 pc, u32 w) {
    u32 op = w >> 24, n = w & 0xFFFF;
    log_out("[GET] %08X %08X", pc, w);
    if (op >= 0xC0 && op <= 0xDF)
        trace_words(ge, pc, n < 8 ? n : 8);
    else if (op == 0x08)
        log_out(" %08X %08X", ge_read32(ge, pc + 4), ge_read32(ge, pc + 8));
    else if (op == 0x09 || op == 0x0A || op == 0x0C)
        log_out(" %08X (vb %08X)", ge_read32(ge, pc + 4), ge->vertex_base);
    else if (op == 0x40 || op == 0x44 || op == 0x67 || op == 0x6F) {
        u32 c = 5 * n + 3;
        trace_words(ge, pc, c < 48 ? c : 48);
    } else if (op == 0x20) {
        u32 c = (n + 1) / 2;
        trace_words(ge, pc, c < 8 ? c : 8);
    }
    log_out("\n");
}

// ---------------------------------------------------------------------------
// Model-call trace (op 0x09 with the trace flag).
// ---------------------------------------------------------------------------
GeModelStats g_ge_model;

static void model_stats_reset() {
    g_ge_model.tris = g_ge_model.behind = g_ge_model.crossing = 0;
    g_ge_model.minx = g_ge_model.miny = g_ge_model.minz = 1e9f;
    g_ge_model.maxx = g_ge_model.maxy = g_ge_model.maxz = -1e9f;
}

static void trace_regs(GeState *ge) {
    log_out("[GET]   regs:");
    for (int i = 0; i < 256; ++i)
        if (ge->regs[i])
            log_out(" %02X=%04X", i, ge->regs[i]);
    log_out("\n");
}

// ---------------------------------------------------------------------------
// Interpreter.
// ---------------------------------------------------------------------------
static void unknown_op(GeState *ge, u32 pc, u32 w, u32 prev_w, u32 prev_a) {
    u32 op = w >> 24;
    if (ge->log_flag && ge->op_counts[op] == 0)
        log_out("[GE] unknown op %08X at %08X (list %08X, after %08X at %08X)\n", w, pc, g_ge_trace.list_start, prev_w,
                prev_a);
    ge->op_counts[op]++;
}

// Runs commands from start until it reaches end (0 means no end), a terminating command, an
// address outside RAM or a budget limit. Each case of the switch sets next, the address of the
// following command, so every command's length is decided there. Nested lists recurse with depth +
// 1 and share g_list_budget, while budget counts only this invocation's commands.
void ge_exec_list(GeState *ge, u32 start, u32 end, int depth) {
    GeRenderSettings *st = ge_settings();
    const GeEnv &env = ge_env();
    u32 pc = start;
    s32 budget = GE_INVOCATION_BUDGET;
    for (;;) {
        // Checked first so that, once a nested level has used up the shared budget, every
        // enclosing level returns as soon as its call comes back.
        if (g_list_budget <= 0)
            return; // the top-level list's budget ran out at a deeper level
        if (end != 0 && pc >= end)
            return;
        // Unsigned subtraction: a pc below GE_RAM_BASE wraps to a huge offset, so one comparison
        // rejects addresses on both sides of RAM.
        u32 off = pc - GE_RAM_BASE;
        if (off >= ge->ram_size) {
            if (ge->log_flag)
                log_out_capped(&g_left_ram_cap, "[GE] list %08X left RAM at %08X (after %08X at %08X)\n",
                               g_ge_trace.list_start, pc, g_ge_trace.prev_word, g_ge_trace.prev_addr);
            return;
        }
        u32 w = ge_read32(ge, pc);
        if (ge->trace_flag)
            trace_command(ge, pc, w);
        // The previous command is kept before being overwritten so that unknown_op can report what
        // came just before an unknown word.
        u32 prev_w = g_ge_trace.prev_word, prev_a = g_ge_trace.prev_addr;
        g_ge_trace.prev_word = w;
        g_ge_trace.prev_addr = pc;

        // op is the top byte, f bits 16..23 and n the low 16 bits; for example w = 0x2010_0005
        // gives op 0x20, f 0x10, n 5.
        u32 op = w >> 24, f = (w >> 16) & 0xFF, n = w & 0xFFFF;
        u32 next = pc + 4;
        switch (op) {
        case 0x00:
        case 0x12:
        case 0x89:
        case 0x95: break;
        // 0x10 carries one argument word, so it occupies eight bytes.
        case 0x10: next = pc + 8; break;
        // Ends only this nesting level; a calling level carries on at its own next.
        case 0x04: return;
        case 0x14:
            // Only 0x14 with 0xFD in bits 8..15 ends the list, the same word the LCD list dump
            // stops at; other 0x14 words are counted and skipped.
            if (((w >> 8) & 0xFF) == 0xFD)
                return;
            ge->op_counts[0x14]++;
            break;
        // Runs the range [w1, w2) as a sub-list, then continues at w2 rather than after this
        // command. Beyond GE_MAX_DEPTH the sub-list is skipped but the jump to w2 still happens.
        case 0x08: {
            u32 w1 = ge_read32(ge, pc + 4), w2 = ge_read32(ge, pc + 8);
            if (depth < GE_MAX_DEPTH) {
                ge_charge_overhead(GE_WORK_CALL);
                ge_exec_list(ge, w1, w2, depth + 1);
            }
            next = w2;
            break;
        }
        case 0x09: {
            u32 w1 = ge_read32(ge, pc + 4);
            ge->stat_model_calls++;
            if (ge->trace_flag) {
                trace_regs(ge);
                model_stats_reset();
            }
            // The sub-list has no end address and runs until it terminates; the unsigned
            // subtraction rejects w1 outside RAM on either side. Execution resumes after the
            // two-word command.
            if (depth < GE_MAX_DEPTH && w1 - GE_RAM_BASE < ge->ram_size) {
                ge_charge_overhead(GE_WORK_CALL);
                ge_exec_list(ge, w1, 0, depth + 1);
            }
            if (ge->trace_flag)
                log_out("[GET]   call %08X: %d tris, %d behind, %d crossing; box (%.0f,%.0f)-(%.0f,%.0f) z "
                        "%.3f..%.3f\n",
                        w1, g_ge_model.tris, g_ge_model.behind, g_ge_model.crossing, (double)g_ge_model.minx,
                        (double)g_ge_model.miny, (double)g_ge_model.maxx, (double)g_ge_model.maxy,
                        (double)g_ge_model.minz, (double)g_ge_model.maxz);
            next = pc + 8;
            break;
        }
        case 0x0A:
            g_ge_trace.rec_addr = pc;
            g_ge_trace.rec_kind = "triangle";
            next = ge_draw_primitive(ge, pc, w);
            break;
        case 0x0C:
            ge->vertex_base = ge_read32(ge, pc + 4);
            next = pc + 8;
            break;
        case 0x0E: next = ge_cmd_upload(ge, pc, w); break;
        case 0x1C: st->cull_flags = w & 0xFFFFFF; break;
        // Bit 15 selects mode 1 and, only when env.ztest14 is set, bit 14 selects mode 2. The
        // rasteriser tests depth for any nonzero mode but writes depth only in mode 1.
        case 0x1E:
            if (w & 0x8000)
                st->depth_mode = 1;
            else if ((w & 0x4000) && env.ztest14)
                st->depth_mode = 2;
            else
                st->depth_mode = 0;
            break;
        // Writes n 16-bit values to consecutive registers from f, two per argument word (low half
        // first), wrapping at 256. At most 256 values are stored, but next skips all n. Example: f
        // 0xFE, n 3 stores registers FE and FF from word 0 and register 00 from the low half of
        // word 1; next is pc + 12.
        case 0x20: {
            u32 cnt = n < 256 ? n : 256;
            ge_charge_overhead(cnt * GE_WORK_REGISTER);
            for (u32 j = 0; j < cnt; ++j) {
                u32 word = ge_read32(ge, pc + 4 + 4 * (j / 2));
                ge->regs[(f + j) & 0xFF] = (j & 1) ? (word >> 16) : (word & 0xFFFF);
            }
            next = pc + 4 + 4 * ((n + 1) / 2);
            break;
        }
        case 0x40:
        case 0x44:
        case 0x67:
        case 0x6F:
            g_ge_trace.rec_addr = pc;
            g_ge_trace.rec_kind = "triangle";
            next = ge_draw_primitive(ge, pc, w);
            break;
        case 0x81:
            ge->offset_x = w & 0xFFF;
            ge->offset_y = (w >> 12) & 0xFFF;
            break;
        case 0x82:
            ge->clip_x0 = w & 0xFFF;
            ge->clip_y0 = (w >> 12) & 0xFFF;
            break;
        case 0x83:
            ge->clip_x1 = w & 0xFFF;
            ge->clip_y1 = (w >> 12) & 0xFFF;
            break;
        case 0x84: st->render_flags = w & 0xFFFFFF; break;
        case 0x85: st->zalias_mode = 1; break;
        case 0x86: ge->tex_format = w & 0xFFFFFF; break;
        // The bit depth comes from the palette command that preceded this one (8 or 4), otherwise
        // 16. Clearing it means a later 0x87 with no new palette command gets 16.
        case 0x87:
            ge->tex_x = w & 0xFFF;
            ge->tex_y = (w >> 12) & 0xFFF;
            ge->tex_bpp = ge->pending_bpp ? ge->pending_bpp : 16;
            ge->pending_bpp = 0;
            break;
        case 0x88: st->blend_mode = w & 0xFFFFFF; break;
        case 0x8A: st->fog_colour = w & 0xFFFFFF; break;
        case 0x8B: st->fog_start = w & 0xFFFF; break;
        case 0x8C: st->fog_end = w & 0xFFFF; break;
        case 0x8D: st->blend_colour = w & 0xFFFFFF; break;
        // 0x8F..0x91 give 8 bpp and 0x92..0x94 give 4 bpp; the depth is applied at the next 0x87.
        case 0x8F:
        case 0x90:
        case 0x91:
        case 0x92:
        case 0x93:
        case 0x94:
            ge->pal_x = w & 0xFFF;
            ge->pal_y = (w >> 12) & 0xFFF;
            ge->pending_bpp = op <= 0x91 ? 8 : 4;
            break;
        case 0x96: st->zalias_mode = 0; break;
        case 0xC8:
            g_ge_trace.rec_addr = pc;
            g_ge_trace.rec_kind = "sprite";
            next = ge_cmd_sprite(ge, pc, w);
            break;
        case 0xD0: next = ge_cmd_upload_rect(ge, pc, w); break;
        case 0xD1: next = ge_cmd_readback(ge, pc, w); break;
        case 0xD2:
        case 0xD6: next = ge_cmd_blit(ge, pc, w); break;
        case 0xD3:
            g_ge_trace.rec_addr = pc;
            g_ge_trace.rec_kind = "fill";
            next = ge_cmd_fill(ge, pc, w);
            break;
        default:
            unknown_op(ge, pc, w, prev_w, prev_a);
            // Unknown ops in 0xC0..0xDF skip n argument words; any other unknown op takes one
            // word.
            if (op >= 0xC0 && op <= 0xDF)
                next = pc + 4 + 4 * n;
            break;
        }

        // Every command counts against the shared budget, including a call, which is counted after
        // its sub-list returns.
        --g_list_budget;
        ge_charge_overhead(GE_WORK_COMMAND);
        if (ge_list_over_budget())
            g_list_budget = 0; // ends every nesting level
        // Only the level that hits zero logs the runaway; enclosing levels return silently at the
        // check at the top of the loop.
        if (--budget == 0 || g_list_budget == 0) {
            if (ge->log_flag)
                log_out_capped(&g_runaway_cap, "[GE] runaway list %08X (depth %d, now at %08X)\n",
                               g_ge_trace.list_start, depth, next);
            return;
        }
        pc = next;
    }
}

// Resets the per-list trace and budget state, runs the list at depth 0 and returns the RAM range
// that the drawing reported as written.
GeWritten ge_run_list(GeState *ge, u32 addr) {
    (void)ge_env(); // resolve the once-per-process settings before drawing
    ge_depth_ensure_ready();
    ge->stat_lists++;
    g_ge_trace.list_start = addr;
    g_ge_trace.prev_word = 0;
    g_ge_trace.prev_addr = 0;
    // The list's command budget and work counts start afresh here, also for
    // a list that does not run (its address lies outside RAM): the LCD
    // controller charges its frame what they hold.
    g_list_budget = GE_LIST_BUDGET;
    g_ge_list_work = 0;
    g_ge_list_overhead = 0;
    // Cleared first so that ge_take_written reports only this list's writes.
    ge_forget_written();
    if (addr - GE_RAM_BASE < ge->ram_size)
        ge_exec_list(ge, addr, 0, 0);
    return ge_take_written();
}

// ---------------------------------------------------------------------------
// LCD controller.
// ---------------------------------------------------------------------------
static void lcd_start_list(GeLcdPort *p) {
    // The list address is whatever was last stored in register 10.
    GeState *ge = p->ge;
    u32 *regs = p->regs;
    u32 list = regs[10];
    (*p->lists_started)++;
    if (g_ge_list_starts <= 200)
        g_ge_list_starts++; // stops at 201
    // Reloaded before ge_env is read, so the settings below reflect this list.
    ge_env_reload_per_list();
    const GeEnv &env = ge_env();

    // Dumps at most 64 words from the list start, stopping after the terminating 0x14..FD word.
    // This applies only while fewer than 201 lists have started.
    if (env.lcdlog && g_ge_list_starts <= 200) {
        log_out("[LCD] run list at %08X:", list);
        for (u32 i = 0; i < 64; ++i) {
            u32 v = p->read32 ? p->read32(p->user, list + 4 * i) : 0;
            log_out(" %08X", v);
            if ((v >> 8) == 0x1400FD)
                break;
        }
        log_out("\n");
    }

    ge->ram = p->ram;
    ge->ram_size = GE_RAM_SIZE;
    // The first valid row comes from bits 16..27 of register 0x24. The surface base is moved back
    // one 0x4000-byte band per 8 rows so that it addresses row 0. Example: first_valid_row 16
    // gives regs[0x26] - 0x8000.
    ge->first_valid_row = (s32)((regs[0x24] >> 16) & 0xFFF);
    ge->surface_base = regs[0x26] - (u32)(ge->first_valid_row >> 3) * 0x4000u;
    ge->log_flag = env.gelog;
    ge->no_depth = env.nodepth;
    ge->no_3d = env.no3d;
    ge->trace_flag = 0;
    // Tracing covers frames trace_n through trace_m inclusive.
    if (env.trace_set && p->frame >= env.trace_n && p->frame <= env.trace_m) {
        ge->trace_flag = 1;
        log_out("[GET] list %08X surface %08X (row 0)\n", list, ge->surface_base);
    }
    // The surface registers are logged only when one of them differs from the values last logged.
    if (env.surflog &&
        (regs[0x24] != g_ge_trace.surf[0] || regs[0x25] != g_ge_trace.surf[1] || regs[0x26] != g_ge_trace.surf[2])) {
        log_out("[SURF] frame %lu list %08X: +90 %08X +94 %08X +98 %08X\n", (unsigned long)p->frame, list, regs[0x24],
                regs[0x25], regs[0x26]);
        g_ge_trace.surf[0] = regs[0x24];
        g_ge_trace.surf[1] = regs[0x25];
        g_ge_trace.surf[2] = regs[0x26];
    }
    if (p->capture_start)
        p->capture_start(p->user, list);
    // Taken before the run so that only this list's pixels count towards its time.
    u32 pixels_before = ge->stat_pixels;
    const GeWritten written = ge_run_list(ge, list);
    // Code the CPU may run can lie in what the list wrote.
    if (written.len && p->ram_written)
        p->ram_written(p->user, written.addr, written.len);
    if (p->capture_after)
        p->capture_after(p->user);
    if (ge->log_flag && p->frame % 60 == 0)
        log_out_capped(&g_frame_stats_cap,
                       "[GE] frame %lu: %u sprites, %u pixels so far; tex (%d,%d) %d bpp pal (%d,%d)\n",
                       (unsigned long)p->frame, ge->stat_sprites, ge->stat_pixels, ge->tex_x, ge->tex_y, ge->tex_bpp,
                       ge->pal_x, ge->pal_y);
    // The engine takes 10 ns a pixel drawn and 20 us a list. Its overhead
    // (the work its pixels do not pay for) is free up to what a frame of any
    // real program asks for; beyond that it costs its host time, so whatever
    // a guest starts, however often, the lists of a frame are bounded by
    // emulated time.
    const u32 pixels = ge->stat_pixels - pixels_before;
    // The credit is per frame: its used count restarts when the frame number changes. Only
    // overhead beyond the frame's remaining free work is charged, converted to microseconds.
    // Example: with GE_FREE_WORK_PER_FRAME 1000, used 800 and this list's overhead 500, free_left
    // is 200 and 300 units are charged.
    u64 charged = 0;
    if (p->credit) {
        if (p->credit->frame != p->frame) {
            p->credit->frame = p->frame;
            p->credit->used = 0;
        }
        const u64 before = p->credit->used;
        p->credit->used = before + g_ge_list_overhead;
        const u64 free_left = before < GE_FREE_WORK_PER_FRAME ? GE_FREE_WORK_PER_FRAME - before : 0;
        charged = g_ge_list_overhead > free_left ? (g_ge_list_overhead - free_left) / GE_WORK_PER_US : 0;
    }
    *p->busy = 1;
    *p->done_time_us = p->now_us + pixels / 100u + 20u + charged;
}

// The register index comes from address bits 2..11, so the port covers 1024 32-bit registers.
void ge_lcd_port_write(GeLcdPort *p, u32 addr, u32 value) {
    u32 i = (addr >> 2) & 0x3FF;
    u32 *regs = p->regs;
    if (i == 5) {
        regs[5] &= ~(value & 0x3F);
        if (p->set_line)
            p->set_line(p->user, 8, (regs[5] & 0x3F) != 0);
        return;
    }
    // Register 10 changes are stored without logging.
    if (value != regs[i]) {
        if (i == 10) {
            regs[i] = value;
            return;
        }
        // At most 400 register changes are logged in total.
        if (*p->log_count < 400) {
            log_out("[LCD] %08X = %08X (was %08X) PC=%08X\n", 0xA8000000u | (i << 2), value, regs[i], p->pc);
            (*p->log_count)++;
        }
    }
    regs[i] = value;
    // Setting bit 0 of register 0 starts a list. While the previous list's emulated time is still
    // running, the start is queued through start_pending. Without a start_pending flag, the list
    // starts at once even while busy.
    if (i == 0 && (value & 1)) {
        if (*p->busy && p->now_us < *p->done_time_us && p->start_pending)
            *p->start_pending = 1;
        else
            lcd_start_list(p);
    }
}

void ge_lcd_port_check_done(GeLcdPort *p) {
    if (*p->busy && p->now_us >= *p->done_time_us) {
        *p->busy = 0;
        p->regs[5] = 0xFD08;
        if (p->set_line)
            p->set_line(p->user, 8, 1);
        if (p->start_pending && *p->start_pending) {
            *p->start_pending = 0;
            lcd_start_list(p);
        }
    }
}
