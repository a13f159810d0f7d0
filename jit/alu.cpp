// Data processing on the library's registers, with the interpreter's barrel
// shifter and flag arithmetic (cpu/cpu_internal.h), so that both give the
// same results and flags to the bit.
#include "jit/alu.h"

#include "cpu/cpu_internal.h"

namespace {

// Data processing with a destination other than r15 (the compares write
// none), a register-specified shift naming no r15.
bool alu_form(u32 w) {
    if ((w & 0x0C000000u) != 0)
        return false;
    const u32 opcode = (w >> 21) & 15;
    const bool compare = opcode >= 0x8 && opcode <= 0xB;
    if (compare ? !((w >> 20) & 1) : ((w >> 12) & 15) == 15)
        return false; // the miscellaneous space; a write of the PC
    if (!((w >> 25) & 1) && ((w >> 4) & 1)) {
        if ((w >> 7) & 1)
            return false; // multiplies and the extra loads and stores
        if (((w >> 16) & 15) == 15 || (w & 15) == 15 || ((w >> 8) & 15) == 15)
            return false;
    }
    return true;
}

} // namespace

bool jit_alu_execute(u32 w, u32 at, u32 *r, u32 *cpsr) {
    if (!alu_form(w))
        return false;
    const u32 opcode = (w >> 21) & 15, rd = (w >> 12) & 15, rn = (w >> 16) & 15;
    const bool compare = opcode >= 0x8 && opcode <= 0xB, s = (w >> 20) & 1;
    const u32 old = *cpsr, carry = (old >> 29) & 1;
    u32 op2, shc, a;
    if ((w >> 25) & 1) {
        const u32 rot = ((w >> 8) & 15) * 2;
        op2 = arm9_ror(w & 0xFF, rot);
        shc = rot ? op2 >> 31 : carry;
        a = rn == 15 ? at + 8 : r[rn];
    } else if ((w >> 4) & 1) {
        op2 = arm9_shift_reg(r[w & 15], (w >> 5) & 3, r[(w >> 8) & 15], carry, &shc);
        a = r[rn];
    } else {
        const u32 rm = w & 15;
        op2 = arm9_shift_imm(rm == 15 ? at + 8 : r[rm], (w >> 5) & 3, (w >> 7) & 31, carry, &shc);
        a = rn == 15 ? at + 8 : r[rn];
    }
    u32 flags_cpsr;
    const u32 res = arm9_data_alu(opcode, a, op2, shc, old, &flags_cpsr);
    if (!compare)
        r[rd] = res;
    if (s)
        *cpsr = flags_cpsr;
    return true;
}

// ---------------------------------------------------------------------------
// Selections, through the library's IR emitter (reached by the members it
// exports: jit/lib_internals.h).
// ---------------------------------------------------------------------------

bool jit_select_fits(u32 w) { return (w >> 28) < 14 && alu_form(w); }

void jit_select_plan(JitSelect *s, u32 w, u32 at) {
    const u32 opcode = (w >> 21) & 15;
    const bool compare = opcode >= 0x8 && opcode <= 0xB;
    JitSelectOne &p = s->planned;
    p.active = 1;
    p.rd = (w >> 12) & 15;
    p.writes_rd = !compare;
    p.flags = (w >> 20) & 1;
    p.cond = w >> 28;
    p.at = at;
}

void jit_select_emit(JitSelect *s, u32 pc, void *ir) {
    JitSelectOne &o = s->open;
    if (o.active && pc == o.at + 4) {
        o.active = 0;
        // The condition is tested on the flags before the instruction:
        // those go back first.
        JitIrValue new_cpsr{}, new_rd{};
        if (o.flags) {
            new_cpsr = jit_ir_get_cpsr(ir);
            if (o.writes_rd)
                new_rd = jit_ir_get_register(ir, o.rd);
            jit_ir_set_nzcv_raw(ir, o.old_cpsr);
        } else {
            new_rd = jit_ir_get_register(ir, o.rd);
        }
        if (o.writes_rd)
            jit_ir_set_register(ir, o.rd, jit_ir_select32(ir, o.cond, new_rd, o.old_rd));
        if (o.flags)
            jit_ir_set_nzcv_raw(ir, jit_ir_select32(ir, o.cond, new_cpsr, o.old_cpsr));
    }
    JitSelectOne &p = s->planned;
    if (p.active && pc == p.at) {
        p.active = 0;
        o = p;
        o.active = 1;
        if (o.flags)
            o.old_cpsr = jit_ir_get_cpsr(ir);
        if (o.writes_rd)
            o.old_rd = jit_ir_get_register(ir, o.rd);
    }
}
