// Debugging aids: a compact ARM/Thumb disassembler and a register dump.
#include <cstdio>
#include "common/log.h"
#include "cpu/arm9.h"

// Indexed by a 4-bit register field, so entries 13-15 print as SP, LR and PC rather than R13-R15.
static const char *const reg_names[16] = {"R0", "R1", "R2",  "R3",  "R4",  "R5", "R6", "R7",
                                          "R8", "R9", "R10", "R11", "R12", "SP", "LR", "PC"};
// Indexed by bits 31-28. Condition 14 (always) is empty, so unconditional instructions get no
// suffix.
static const char *const cond_names[16] = {"EQ", "NE", "CS", "CC", "MI", "PL", "VS", "VC",
                                           "HI", "LS", "GE", "LT", "GT", "LE", "",   "NV"};
static const char *const shift_names[4] = {"LSL", "LSR", "ASR", "ROR"};
// Indexed by the data-processing opcode in bits 24-21.
static const char *const dp_names[16] = {"AND", "EOR", "SUB", "RSB", "ADD", "ADC", "SBC", "RSC",
                                         "TST", "TEQ", "CMP", "CMN", "ORR", "MOV", "BIC", "MVN"};

// Formats the second operand into buf. With bit 25 set it is an 8-bit immediate rotated right by
// twice bits 11-8: imm 0xFF with field 4 rotates by 8 and prints #0xFF000000.
void arm9_disasm_operand2(u32 w, char *buf, size_t size) {
    if (!size)
        return;
    if (w & (1u << 25)) {
        const u32 rot = ((w >> 8) & 15) * 2;
        const u32 imm = w & 0xFF;
        // A zero rotation is taken apart because shifting a u32 by 32 is undefined in C++.
        const u32 v = rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
        std::snprintf(buf, size, "#0x%X", v);
        return;
    }
    const char *rm = reg_names[w & 15];
    const u32 type = (w >> 5) & 3;
    // Bit 4 set means the shift amount comes from the register in bits 11-8.
    if (w & 0x10) {
        std::snprintf(buf, size, "%s,%s %s", rm, shift_names[type], reg_names[(w >> 8) & 15]);
        return;
    }
    const u32 amount = (w >> 7) & 31;
    // LSL #0 is the plain register, so only Rm is printed.
    if (amount == 0 && type == 0) {
        std::snprintf(buf, size, "%s", rm);
        return;
    }
    std::snprintf(buf, size, "%s,%s #%u", rm, shift_names[type], amount);
}

// Writes the registers of a 16-bit mask in ascending order. For example, 0x8011 gives {R0,R4,PC}.
// n counts what snprintf reports, so the loop stops once the text no longer fits.
static void reg_list(u32 list, char *buf, size_t size) {
    size_t n = 0;
    n += (size_t)std::snprintf(buf + n, size - n, "{");
    bool first = true;
    for (u32 r = 0; r < 16 && n < size; r++) {
        if (!((list >> r) & 1))
            continue;
        n += (size_t)std::snprintf(buf + n, size - n, "%s%s", first ? "" : ",", reg_names[r]);
        first = false;
    }
    if (n < size)
        std::snprintf(buf + n, size - n, "}");
}

// Returns 4, the instruction length, in every case, even without a buffer. The tests run from the
// most specific pattern to the broadest, since multiplies, BX and PSR transfers lie inside the
// data-processing encoding space tested later.
int arm9_disasm_arm(u32 addr, u32 w, char *buf, size_t size) {
    if (!buf || !size)
        return 4;
    const char *cc = cond_names[w >> 28];
    const u32 rd = (w >> 12) & 15, rn = (w >> 16) & 15;
    char op2[48];
    const u32 top = (w >> 25) & 7;
    if (top == 5) {
        // The 24-bit offset is sign-extended and multiplied by 4 in one step (<<8 then arithmetic
        // >>6), plus 8 for the pipeline. Offset 0xFFFFFE gives -8, so the target is addr itself.
        const u32 target = addr + 8 + (u32)(((s32)(w << 8)) >> 6);
        // Condition 15 here is BLX to an immediate. Bit 24 is moved into value 2 and selects the
        // halfword.
        if ((w >> 28) == 15) {
            std::snprintf(buf, size, "B%s%s 0x%08X", "LX", "", target + ((w >> 23) & 2));
        } else {
            std::snprintf(buf, size, "B%s%s 0x%08X", (w & (1u << 24)) ? "L" : "", cc, target);
        }
        return 4;
    }
    if ((w & 0x0F000000) == 0x0F000000) {
        std::snprintf(buf, size, "SWI%s #0x%06X", cc, w & 0xFFFFFF);
        return 4;
    }
    if ((w & 0x0FFFFFF0) == 0x012FFF10) {
        std::snprintf(buf, size, "BX%s %s", cc, reg_names[w & 15]);
        return 4;
    }
    if ((w & 0x0FFFFFF0) == 0x012FFF30) {
        std::snprintf(buf, size, "BLX%s %s", cc, reg_names[w & 15]);
        return 4;
    }
    // Bit 22 selects SPSR over CPSR for both MRS and MSR.
    const char *psr = (w & (1u << 22)) ? "SPSR" : "CPSR";
    if ((w & 0x0FBF0FFF) == 0x010F0000) {
        std::snprintf(buf, size, "MRS%s %s,%s", cc, reg_names[rd], psr);
        return 4;
    }
    // The register form and the immediate form both go through the operand formatter.
    if ((w & 0x0FB00FF0) == 0x01200000 || (w & 0x0FB00000) == 0x03200000) {
        arm9_disasm_operand2(w, op2, sizeof op2);
        std::snprintf(buf, size, "MSR%s %s,%s", cc, psr, op2);
        return 4;
    }
    // Rd of a multiply is in bits 19-16, which is why rn is printed first.
    if ((w & 0x0FC000F0) == 0x00000090) {
        std::snprintf(buf, size, "%s%s R%u,R%u,R%u", (w & (1u << 21)) ? "MLA" : "MUL", cc, rn, w & 15, (w >> 8) & 15);
        return 4;
    }
    // The names are indexed by the signed and accumulate bits 22-21.
    if ((w & 0x0F8000F0) == 0x00800090) {
        static const char *const names[4] = {"UMULL", "UMLAL", "SMULL", "SMLAL"};
        std::snprintf(buf, size, "%s%s R%u,R%u,R%u", names[(w >> 21) & 3], cc, rd, rn, w & 15);
        return 4;
    }
    // The remaining top-0 encodings with bits 7 and 4 set are not decoded and print raw.
    if (top == 0 && (w & 0x90) == 0x90) {
        std::snprintf(buf, size, "??? 0x%08X", w);
        return 4;
    }
    if (top == 0 || top == 1) {
        const u32 op = (w >> 21) & 15;
        arm9_disasm_operand2(w, op2, sizeof op2);
        // The compares print neither Rd nor S. With S clear, these opcodes are not compares, so
        // they print raw.
        if (op >= 8 && op <= 11) {
            if (!(w & (1u << 20))) {
                std::snprintf(buf, size, "??? 0x%08X", w);
                return 4;
            }
            std::snprintf(buf, size, "%s%s %s,%s", dp_names[op], cc, reg_names[rn], op2);
        } else if (op == 13 || op == 15) {
            std::snprintf(buf, size, "%s%s%s %s,%s", dp_names[op], (w & (1u << 20)) ? "S" : "", cc, reg_names[rd], op2);
        } else {
            std::snprintf(buf, size, "%s%s%s %s,%s,%s", dp_names[op], (w & (1u << 20)) ? "S" : "", cc, reg_names[rd],
                          reg_names[rn], op2);
        }
        return 4;
    }
    // Top 3 with bit 4 set is not a transfer and falls through to the raw form.
    if (top == 2 || (top == 3 && !(w & 0x10))) {
        char off[48];
        if (w & (1u << 25)) {
            // In a transfer, bit 25 set means a shifted register. Clearing it makes the operand
            // formatter take its register path instead of its immediate path.
            arm9_disasm_operand2(w & ~(1u << 25), off, sizeof off);
        } else {
            std::snprintf(off, sizeof off, "#0x%X", w & 0xFFF);
        }
        const bool pre = (w >> 24) & 1;
        // The U bit clear prefixes the offset with a minus. "!" appears only when pre-indexed with
        // bit 21 set.
        std::snprintf(buf, size, "%s%s%s %s,[%s%s,%s%s]%s", (w & (1u << 20)) ? "LDR" : "STR",
                      (w & (1u << 22)) ? "B" : "", cc, reg_names[rd], reg_names[rn], pre ? "" : "]",
                      (w & (1u << 23)) ? "" : "-", off, (pre && (w & (1u << 21))) ? "!" : "");
        return 4;
    }
    if (top == 4) {
        // Indexed by the P and U bits 24-23.
        static const char *const modes[4] = {"DA", "IA", "DB", "IB"};
        char list[96];
        reg_list(w & 0xFFFF, list, sizeof list);
        std::snprintf(buf, size, "%s%s%s %s%s,%s", (w & (1u << 20)) ? "LDM" : "STM", modes[(w >> 23) & 3], cc,
                      reg_names[rn], (w & (1u << 21)) ? "!" : "", list);
        return 4;
    }
    // Coprocessor and other unmatched classes print as the raw word.
    std::snprintf(buf, size, "??? 0x%08X", w);
    return 4;
}

// Returns 2 in every case. Only a few formats are decoded, and the rest print the raw halfword.
int arm9_disasm_thumb(u32 addr, u16 i, char *buf, size_t size) {
    if (!buf || !size)
        return 2;
    if ((i >> 13) == 1) {
        static const char *const names[4] = {"MOV", "CMP", "ADD", "SUB"};
        std::snprintf(buf, size, "%s R%u,#%u", names[(i >> 11) & 3], (i >> 8) & 7u, i & 0xFFu);
    } else if ((i >> 11) == 0x1C) {
        // The 11-bit offset is sign-extended and doubled by <<21 then >>20. 0x7FF gives -2, so the
        // target is addr + 2.
        std::snprintf(buf, size, "B 0x%08X", addr + 4 + (u32)(((s32)((u32)(i & 0x7FF) << 21)) >> 20));
    } else if ((i >> 11) == 0x1E) {
        // The BL halves print no target, since it needs both halfwords.
        std::snprintf(buf, size, "BL_high");
    } else if ((i >> 11) == 0x1F) {
        std::snprintf(buf, size, "BL_low");
    } else if ((i >> 11) == 0x17) {
        std::snprintf(buf, size, "%s {R0-R7%s}", "POP", (i & 0x100) ? ",PC" : "");
    } else if ((i >> 13) == 5) {
        std::snprintf(buf, size, "T_MISC 0x%04X", i);
    } else {
        std::snprintf(buf, size, "T_%04X", i);
    }
    return 2;
}

// r must hold 16 registers. The flag letters come from CPSR bits 31-28, and the T bit picks the
// state name.
void arm9_dump_registers(const u32 *r, u32 cpsr) {
    log_out("R0=%08X R1=%08X R2=%08X R3=%08X\n", r[0], r[1], r[2], r[3]);
    log_out("R4=%08X R5=%08X R6=%08X R7=%08X\n", r[4], r[5], r[6], r[7]);
    log_out("R8=%08X R9=%08X R10=%08X R11=%08X\n", r[8], r[9], r[10], r[11]);
    log_out("R12=%08X SP=%08X LR=%08X PC=%08X\n", r[12], r[13], r[14], r[15]);
    log_out("CPSR=%08X [%c%c%c%c] %s mode\n", cpsr, (cpsr >> 31) & 1 ? 'N' : '-', (cpsr >> 30) & 1 ? 'Z' : '-',
            (cpsr >> 29) & 1 ? 'C' : '-', (cpsr >> 28) & 1 ? 'V' : '-', (cpsr & ARM9_CPSR_T) ? "Thumb" : "ARM");
}
