/*
 * A core that keeps the record's reset and request bits but whose block run executes no
 * instructions.
 */
#include <cstring>

#include "zdsp/zdsp.h"

void zdsp_core_reset(ZdspCore *c) {
    u16 fault_pc = c->fault_pc, fault_word = c->fault_word;
    std::memset(c, 0, sizeof *c);
    c->pc = 0xF800;
    c->fault_pc = fault_pc;
    c->fault_word = fault_word;
}

void zdsp_core_raise(ZdspCore *c, u32 source) {
    if (source <= 13)
        c->c[9] |= (u16)(1u << source);
}

void zdsp_core_run(ZdspBlock *, u64) {}
