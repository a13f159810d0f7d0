// ZDSP core instructions: one step from a given state, compared with the
// whole expected record; illegal encodings; addressing modes with circular
// buffers; window faults; the shadow register bank.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/zdsp/zdsp_core_fixture.h"

namespace {

// "r0=7fff c0=10 st=GT|GE|V pc=0105" applied to a core. Status values may be
// given as hex or as flag names joined by '|'.
void apply(ZdspCore &c, const std::string &text) {
    // Tokens are split on whitespace, so an empty text applies nothing and leaves the core as it
    // was; a key given twice ends with the later value.
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        // A fatal assertion here returns only from this helper, so the caller keeps running with
        // the tokens applied so far, but the test is still marked failed.
        ASSERT_NE(eq, std::string::npos) << tok;
        std::string key = tok.substr(0, eq), val = tok.substr(eq + 1);
        u32 v = 0;
        // Status is read as flag names when its value starts with a letter, and that includes the
        // hex digits a-f. A hex status such as 0fff therefore needs a leading digit: fff would be
        // looked up as a name and fail. st=0 is hex zero.
        if (key == "st" && !val.empty() && std::isalpha((unsigned char)val[0])) {
            static const std::pair<const char *, u16> names[] = {
                {"IP", ZDSP_ST_IP}, {"Z", ZDSP_ST_Z},   {"GT", ZDSP_ST_GT}, {"GE", ZDSP_ST_GE}, {"C", ZDSP_ST_C},
                {"AS", ZDSP_ST_AS}, {"VS", ZDSP_ST_VS}, {"AV", ZDSP_ST_AV}, {"V", ZDSP_ST_V}};
            std::istringstream flags(val);
            std::string f;
            while (std::getline(flags, f, '|')) {
                bool found = false;
                // Every name is compared, so a repeated name such as GT|GT only sets the same bit
                // twice; an empty piece between two '|' matches nothing and fails.
                for (auto &n : names)
                    if (f == n.first) {
                        v |= n.second;
                        found = true;
                    }
                ASSERT_TRUE(found) << f;
            }
        } else {
            // Any other value is hex. strtoul stops at the first non-hex character and gives 0
            // when there is none, and the result is cut to 16 bits when stored.
            v = (u32)std::strtoul(val.c_str(), nullptr, 16);
        }
        // st and pc are matched whole before the one-letter prefixes. The index follows the
        // prefix, so r10 is r[10], c25 is c[25] and sh3 is shadow[3].
        if (key == "st")
            c.status = (u16)v;
        else if (key == "pc")
            c.pc = (u16)v;
        else if (key[0] == 'r')
            c.r[std::atoi(key.c_str() + 1)] = (u16)v;
        else if (key[0] == 'c')
            c.c[std::atoi(key.c_str() + 1)] = (u16)v;
        else if (key.rfind("sh", 0) == 0)
            c.shadow[std::atoi(key.c_str() + 2)] = (u16)v;
        else
            FAIL() << "unknown key " << key;
    }
}

// One row of the single-step table; init and expect use the syntax that apply reads.
struct StepCase {
    const char *name;
    // Applied over a reset core whose PC has already been set to 0x0100.
    const char *init;
    u16 word;
    const char *expect; // changes from the initial state; pc defaults to +1
};

// Start PC 0x0100. Expectations are worked out from the instruction set
// description, not from the implementation.
const StepCase kSteps[] = {
    // Control flow.
    {"branch +7ff", "", 0x07FF, "pc=08ff"},
    {"branch -800", "", 0x0800, "pc=f900"},
    {"call +1 is two words", "", 0x1001, "pc=0102 c17=0101"},
    {"call -1", "", 0x1FFF, "pc=00fe c17=0101"},
    {"low byte", "r10=1234", 0x2A5C, "r10=125c"},
    {"high byte", "r10=1234", 0x3A5C, "r10=5c34"},
    {"branch if Z, taken", "st=Z", 0x4005, "pc=0105"},
    {"branch if Z, backwards", "st=Z", 0x40FE, "pc=00fe"},
    {"branch if Z, not taken", "", 0x4005, ""},
    {"branch if GE clear", "st=GT", 0x4303, "pc=0103"},
    {"branch if C set", "st=C", 0x4810, "pc=0110"},
    {"branch if V clear, V set", "st=V", 0x4710, ""},
    {"loop with counter 0 falls through", "c25=0", 0x4C10, "c25=ffff"},
    {"loop with counter 1 branches once more", "c25=1", 0x4C10, "c25=0 pc=0010"},
    {"loop on c26", "c26=8000", 0x4D00, "c26=7fff pc=0000"},
    {"loop on c5", "c5=2", 0x4E80, "c5=1 pc=0080"},
    {"loop on c6", "c6=5", 0x4FFF, "c6=4 pc=00ff"},
    // Multiply-accumulate.
    {"fractional -1 x -1", "r4=8000 r5=8000 c0=4", 0x5045, "r0=ffff r1=7fff st=GE"},
    {"fractional -1 x -1 rounded, saturated, low word cleared", "r4=8000 r5=8000 c0=35", 0x5045,
     "r0=0000 r1=7fff st=GE|V|VS"},
    {"accumulator carries into the guard byte", "r0=ffff r1=ffff r4=1 r5=1 st=Z", 0x5045,
     "r0=0 r1=0 c7=0001 st=Z|C|GE"},
    {"second accumulator, high guard byte", "r2=ffff r3=ffff r4=1 r5=1", 0x5845, "r2=0 r3=0 c7=0100 st=C|GE"},
    {"subtracting product", "r4=2 r5=3", 0x5145, "r0=fffa r1=ffff c7=00ff"},
    {"load form keeps the guard byte", "r0=1234 r1=5678 c7=0055 r4=3 r5=4 st=AV|Z|GT", 0x5245,
     "r0=000c r1=0 st=AV|Z|GT|GE"},
    {"negated fractional load", "r4=8000 r5=8000 c0=4", 0x5345, "r0=0001 r1=8000"},
    {"rounded load saturates", "r4=8000 r5=8000 c0=15", 0x5245, "r0=ffff r1=7fff st=GE|V|VS"},
    {"dual products", "r2=2 r3=3 r4=5 r5=7", 0x5424, "r0=001f st=GE"},
    {"difference of products", "r2=2 r3=3 r4=5 r5=7", 0x5524, "r0=000b st=GE"},
    {"cross products", "r2=2 r3=3 r4=5 r5=7", 0x5724, "r0=001d st=GE"},
    {"40-bit overflow", "r0=ffff r1=ffff c7=007f r4=1 r5=1", 0x5045, "r0=0 r1=0 c7=0080 st=C|GE|AV|AS"},
    {"in-range accumulate clears AV, keeps AS", "st=AV|AS", 0x5045, "st=GE|AS"},
    // 16-bit arithmetic.
    {"add16 overflow", "r0=7fff r1=1", 0x8001, "r0=8000 st=V|VS"},
    {"add16 overflow saturated", "r0=7fff r1=1 c0=10", 0x8001, "r0=7fff st=GT|GE|V|VS"},
    {"compare 8000 with 1", "r0=8000 r1=1", 0x8101, "st=C|V|VS"},
    {"compare equal", "r0=5 r1=5", 0x8101, "st=Z|GE|C"},
    {"add16 carry", "r0=ffff r1=1", 0x8001, "r0=0 st=Z|GE|C"},
    {"subtract with borrow", "r0=3 r1=5", 0x8601, "r0=fffe"},
    {"negate 8000 saturated", "r1=8000 c0=10", 0x8F01, "r0=7fff st=GT|GE|V|VS"},
    {"negate 8000", "r1=8000", 0x8F01, "r0=8000 st=V|VS"},
    {"VS is sticky", "r0=1 r1=1 st=VS|V", 0x8001, "r0=2 st=GT|GE|VS"},
    {"logical left", "r0=c001 r1=2", 0x8201, "r0=0004 st=C|GT|GE"},
    {"logical right", "r0=0005 r1=1", 0x8301, "r0=0002 st=C|GT|GE"},
    {"shift by 0 (amount from the low 4 bits)", "r0=8000 r1=0010 st=C", 0x8201, "st=0"},
    {"arithmetic left overflow", "r0=4000 r1=1", 0x8401, "r0=8000 st=V|VS"},
    {"arithmetic left overflow saturated", "r0=4000 r1=1 c0=10", 0x8401, "r0=7fff st=GT|GE|V|VS"},
    {"arithmetic left negative saturated", "r0=8001 r1=1 c0=10", 0x8401, "r0=8000 st=C|V|VS"},
    {"arithmetic left in range", "r0=ffff r1=3", 0x8401, "r0=fff8 st=C"},
    {"arithmetic right", "r0=8003 r1=1", 0x8501, "r0=c001 st=C"},
    {"arithmetic right rounded", "r0=8003 r1=1 c0=2", 0x8501, "r0=c002 st=C"},
    {"arithmetic right rounded to zero", "r0=ffff r1=1 c0=2", 0x8501, "r0=0 st=C|Z|GE"},
    {"exponent of 0001", "r1=0001", 0x8701, "r0=000e st=GT|GE"},
    {"exponent of 4000", "r1=4000", 0x8701, "r0=0 st=Z|GE"},
    {"exponent of ffff", "r1=ffff", 0x8701, "r0=000f st=GT|GE"},
    {"exponent of 0", "r0=9 r1=0", 0x8701, "r0=0 st=Z|GE"},
    {"exponent of fffe", "r1=fffe", 0x8701, "r0=000e st=GT|GE"},
    {"and", "r0=f0f0 r1=ff00", 0x8801, "r0=f000"},
    {"or", "r0=f0f0 r1=ff00", 0x8901, "r0=fff0"},
    {"xor clears C and V", "r0=00ff r1=00ff st=V|VS|C", 0x8A01, "r0=0 st=VS|Z|GE"},
    {"not", "r1=0", 0x8B01, "r0=ffff"},
    {"abs of 8000", "r1=8000", 0x8C01, "r0=7fff st=GT|GE"},
    {"abs of -5", "r1=fffb", 0x8C01, "r0=0005 st=GT|GE"},
    {"min keeps the second", "r0=5 r1=fffe", 0x8D01, "r0=fffe st=GT|GE"},
    {"min of equals", "r0=3 r1=3", 0x8D01, "st=Z|GE|C"},
    {"max keeps the first", "r0=5 r1=fffe", 0x8E01, "st=GT|GE|C"},
    {"max keeps the second", "r0=fffe r1=5", 0x8E01, "r0=0005 st=0"},
    // 32-bit arithmetic.
    {"add32 overflow", "r0=ffff r1=7fff r2=1", 0x9002, "r0=0 r1=8000 st=V|VS"},
    {"add32 overflow saturated", "r0=ffff r1=7fff r2=1 c0=10", 0x9002, "r0=ffff r1=7fff st=GT|GE|V|VS"},
    {"compare32 80000000 with 1", "r1=8000 r2=1", 0x9102, "st=C|V|VS"},
    {"sub32", "r2=1", 0x9602, "r0=ffff r1=ffff"},
    {"neg32 of 80000000 saturated", "r3=8000 c0=10", 0x9F02, "r0=ffff r1=7fff st=GT|GE|V|VS"},
    {"exponent32 keeps the high word", "r1=abcd r2=1", 0x9702, "r0=001e st=GT|GE"},
    {"exponent32 of all ones", "r2=ffff r3=ffff", 0x9702, "r0=001f st=GT|GE"},
    {"not32", "", 0x9B02, "r0=ffff r1=ffff"},
    {"abs32 of 80000000", "r3=8000", 0x9C02, "r0=ffff r1=7fff st=GT|GE"},
    {"min32", "r1=1 r2=ffff", 0x9D02, "r0=ffff r1=0 st=GT|GE"},
    {"logical left 31", "r0=1 r2=001f", 0x9202, "r0=0 r1=8000"},
    {"arithmetic right 31", "r1=8000 r2=001f", 0x9502, "r0=ffff r1=ffff"},
    {"arithmetic left32 overflow", "r1=4000 r2=1", 0x9402, "r1=8000 st=V|VS"},
    {"logical right32, 5-bit amount", "r0=3 r2=0021", 0x9302, "r0=1 st=C|GT|GE"},
    // Immediates and bits.
    {"add -1", "", 0xA00F, "r0=ffff"},
    {"add 1 overflow", "r0=7fff", 0xA001, "r0=8000 st=V|VS"},
    {"compare with -1", "r0=ffff", 0xA10F, "st=Z|GE|C"},
    {"shift immediate", "r0=1", 0xA203, "r0=0008 st=GT|GE"},
    {"set -1", "st=C", 0xA60F, "r0=ffff st=C"},
    {"set 7", "", 0xA607, "r0=0007"},
    {"call through register", "r3=1234", 0xA730, "pc=1234 c17=0101"},
    {"bit clear", "r0=8000 st=C|GT", 0xA80F, "r0=0 st=C|GT|Z"},
    {"bit set", "st=Z", 0xA900, "r0=1 st=0"},
    {"bit toggle", "r0=3", 0xAA01, "r0=1"},
    {"bit test, set", "r0=2 st=Z", 0xAB01, "st=0"},
    {"bit test, clear", "", 0xAB01, "st=Z"},
    {"control bit set", "", 0xAD0A, "c0=0400"},
    {"status bit set", "st=GT", 0xAD83, "st=GT|Z c8=0018"},
    {"control bit test", "c1=8000 st=Z", 0xAF1F, "st=0"},
    {"status bit test", "st=Z", 0xAF83, "st=0"},
    // Pairs, control moves, returns.
    {"pair plus 8000", "r2=8000", 0xB002, "r0=0 r1=1 st=GT|GE"},
    {"pair compare with -1", "r0=ffff r1=ffff", 0xB10F, "st=Z|GE|C"},
    {"pair shift left", "r0=8000", 0xB201, "r0=0 r1=1 st=GT|GE"},
    {"add with carry", "r0=ffff r1=ffff st=C", 0xB602, "r0=0 r1=0 st=Z|GE|C"},
    {"subtract with borrow in", "", 0xB702, "r0=ffff r1=ffff"},
    {"subtract without borrow in", "st=C", 0xB702, "st=Z|GE|C"},
    {"read control", "c0=1234", 0xB803, "r3=1234"},
    {"read live status", "st=GT|GE", 0xB883, "r3=0030"},
    {"read c16 gives this address", "", 0xB903, "r3=0100"},
    {"read c31", "c31=beef", 0xB9F3, "r3=beef"},
    {"write control", "r3=0055", 0xBA03, "c0=0055"},
    {"write c16 jumps", "r3=4321", 0xBB03, "c16=4321 pc=4321"},
    {"write status", "r3=0fff", 0xBA83, "c8=0fff st=0fff"},
    {"register move", "r4=9999", 0xBC34, "r3=9999"},
    {"return", "c17=2222", 0xBF01, "pc=2222"},
    {"return from interrupt", "c18=3333 c2=4001 c3=9abc", 0xBF02, "pc=3333 c2=c001 c3=5abc"},
    // Control bytes, dual operations, multiply, no-op.
    {"control low byte", "c7=1234", 0xD7AB, "c7=12ab"},
    {"control high byte", "c7=1234", 0xDFAB, "c7=ab34"},
    {"dual add", "r2=1 r3=2 r4=3 r5=ffff", 0xE224, "r0=4 r1=1"},
    {"dual subtract", "r2=1 r3=2 r4=3 r5=ffff", 0xE324, "r0=fffe r1=3"},
    {"dual add into r2:r3", "r2=1 r3=2 r4=3 r5=ffff", 0xEA24, "r2=4 r3=1"},
    {"multiply -1 x -1 (integer)", "r4=8000 r5=8000 st=Z|GT", 0xE445, "r0=0 r1=4000 st=Z|GT|GE"},
    {"multiply into r2:r3", "r4=ffff r5=2 st=Z|V", 0xEC45, "r2=fffe r3=ffff st=Z"},
    {"no-op", "st=C r0=1", 0xCF00, ""},
};

// Parameterized over kSteps, one test per row.
class ZdspStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(ZdspStep, ResultMatches) {
    const StepCase &k = GetParam();
    FlatDsp f;
    // The PC is set before init, so a row may still move it; the word is then placed wherever the
    // PC ends up.
    f.core.pc = 0x0100;
    apply(f.core, k.init);
    f.prog[f.core.pc] = k.word;
    // The expected record starts as the whole state before the step, so any field the row does not
    // list must come out unchanged.
    ZdspCore want = f.core;
    // PC + 1 and a count of one are the defaults for a completed one-word instruction; a pc entry
    // in expect overrides the first.
    want.pc = (u16)(f.core.pc + 1);
    want.insn_count = 1;
    apply(want, k.expect);
    // A return of 1 means the instruction completed without a fault.
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    // Comparing the text renderings makes a mismatch print every register of both records side by
    // side.
    EXPECT_EQ(zdsp_arch_state(f.core), zdsp_arch_state(want)) << k.name;
}

// The index suffix keeps names unique even where two descriptions reduce to the same characters.
INSTANTIATE_TEST_SUITE_P(Table, ZdspStep, ::testing::ValuesIn(kSteps),
                         [](const auto &info) { return zdsp_case_name(info.param.name, info.index); });

// Conditions of class 4 against every combination of the five flags.
TEST(ZdspCore, ConditionCodes) {
    // Conditions map onto this order: cond / 2 picks the flag (0-1 Z, 2-3 GE, 4-5 GT, 6-7 V, 8-9
    // C). An even cond branches when the flag is set, an odd one when it is clear.
    const u16 flag[5] = {ZDSP_ST_Z, ZDSP_ST_GE, ZDSP_ST_GT, ZDSP_ST_V, ZDSP_ST_C};
    // Conditions 10 and 11 are illegal in class 4 and 12-15 are the counter loops, so only 0-9 are
    // tried; st runs over all 32 flag combinations.
    for (u32 cond = 0; cond < 10; cond++)
        for (u32 st = 0; st < 32; st++) {
            // A fresh core per combination; the chosen flags are ORed into whatever status the
            // reset left.
            FlatDsp f;
            f.core.pc = 0x0200;
            for (u32 i = 0; i < 5; i++)
                if (st >> i & 1)
                    f.core.status |= flag[i];
            // Offset 8 from the instruction at 0x200, so a taken branch lands at 0x208 and a
            // fall-through at 0x201.
            f.prog[0x200] = zw(4, cond, 0, 8);
            ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
            // Example: cond 3 with st = 2 (only GE): set = 1, cond is odd, so the branch is not
            // taken and the PC must be 0x201.
            bool set = (st >> (cond / 2)) & 1;
            bool taken = (cond & 1) ? !set : set;
            EXPECT_EQ(f.core.pc, taken ? 0x208 : 0x201) << "cond " << cond << " flags " << st;
        }
}

// The legal encodings as the instruction tables give them, written
// independently of the decoder (c14 = 0).
bool legal(u16 w) {
    // The fields are the four nibbles from the top: 0x5A24 gives k = 5, x = 10, a = 2, b = 4.
    const u32 k = w >> 12, x = w >> 8 & 15, a = w >> 4 & 15, b = w & 15;
    switch (k) {
    // Class 4: conditions 0-9 and loops 12-15 are legal.
    case 4: return x != 10 && x != 11;
    // Class 5 (multiply-accumulate): x and x + 8 share a rule. Operation 6 has no encoding, and
    // operations 4, 5 and 7, which work on register pairs, need even a and b.
    case 5:
        if ((x & 7) == 6)
            return false;
        return (x & 7) < 4 || ((a % 2 == 0) && (b % 2 == 0));
    // Classes 6 and 7 (stores and loads): the two-word modes 8 and 11 also use r[a + 1], so a = 15
    // is illegal; the indexed modes 12 and 13 take r[b + 1] as the index, so b = 15 is illegal.
    case 6:
    case 7:
        if ((x == 8 || x == 11) && a == 15)
            return false;
        return !((x == 12 || x == 13) && b == 15);
    // Class 9 works on 32-bit pairs, so a must be even; b must be even too, except for the shifts
    // (x = 2-5), whose amount is a single register.
    case 9:
        if (a % 2)
            return false;
        return (x >= 2 && x <= 5) || b % 2 == 0;
    // Class 10: only the register call (x = 7) constrains b, which must be 0.
    case 10: return x != 7 || b == 0;
    // Class 11, x 0-7: pair operations with an even a, and also an even b for x = 0, 6 and 7.
    case 11:
        if (x <= 7) {
            if (a % 2)
                return false;
            return !((x == 0 || x == 6 || x == 7) && b % 2);
        }
        // Control reads, control writes and the register move (x = 8-12) take any fields; of x
        // 13-15 only the two return words are legal.
        if (x <= 12)
            return true;
        return w == 0xBF01 || w == 0xBF02;
    // Class 12 holds 4095 illegal words; class 15 adds 4096 more.
    case 12: return w == 0xCF00;
    // Class 14: the multiplies (x = 4, 12) take any registers, the dual add and subtract forms
    // need even a and b, and every other x is illegal.
    case 14:
        if (x == 4 || x == 12)
            return true;
        if (x == 2 || x == 3 || x == 10 || x == 11)
            return a % 2 == 0 && b % 2 == 0;
        return false;
    case 15: return false;
    // Classes 0-3, 8 and 13 have no illegal words.
    default: return true;
    }
}

// Every word: illegal ones fault with code 1, the PC on the word and nothing
// else changed; legal ones complete.
TEST(ZdspCore, EveryEncodingFaultsExactlyWhenIllegal) {
    // One fixture serves all 65536 words. The core is reset each time, but memory keeps whatever
    // earlier legal stores wrote, and no check here looks at memory.
    FlatDsp f;
    u32 illegal_count = 0;
    for (u32 w = 0; w < 0x10000; w++) {
        zdsp_core_reset(&f.core);
        // Distinct register values (r1 = 0x1111, r2 = 0x2222, and so on), so any stray register
        // write shows up in the comparison.
        for (int i = 0; i < 16; i++)
            f.core.r[i] = (u16)(0x1111 * i);
        f.core.pc = 0x0300;
        f.prog[0x300] = (u16)w;
        // Snapshot taken before the step, to prove that a faulting word changes nothing but the
        // three fault fields.
        ZdspCore before = f.core;
        int progress = zdsp_core_step(&f.core, &f.mem);
        if (legal((u16)w)) {
            ASSERT_EQ(progress, 1) << std::hex << w;
            ASSERT_EQ(f.core.fault_code, 0u) << std::hex << w;
            continue;
        }
        illegal_count++;
        ASSERT_EQ(progress, 0) << std::hex << w;
        ASSERT_EQ(f.core.fault_code, (u32)ZDSP_FAULT_ILLEGAL) << std::hex << w;
        ASSERT_EQ(f.core.fault_pc, 0x300) << std::hex << w;
        ASSERT_EQ(f.core.fault_word, w) << std::hex << w;
        // Copying the fault fields into the snapshot leaves every other field, the PC and the
        // instruction count included, to be compared as unchanged.
        before.fault_code = f.core.fault_code;
        before.fault_pc = f.core.fault_pc;
        before.fault_word = f.core.fault_word;
        // The memcmp-based check keeps the loop cheap; the text is built only to report a
        // mismatch.
        if (!zdsp_arch_equal(f.core, before)) {
            ASSERT_EQ(zdsp_arch_state(f.core), zdsp_arch_state(before)) << std::hex << w;
        }
        // A faulted core stays put until reset.
        ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 0);
        // A faulted core runs no instructions in a batch either.
        ASSERT_EQ(zdsp_core_run(&f.core, &f.mem, 100), 0u);
    }
    // Classes 12 and 15 give 8191 illegal words, and class 4's x = 10 and 11 add 512, so the total
    // must pass 8192.
    EXPECT_GT(illegal_count, 4096u + 4096u); // classes C and F alone
}

// The pointer-update restriction of c14: loads (bit 0) and stores (bit 1)
// with a pointer update through r0-r12 fault; r13-r15 never do.
TEST(ZdspCore, PointerUpdateRestriction) {
    // c14 bit 0 restricts loads (class 7) and bit 1 restricts stores (class 6). In these rows the
    // updating modes (9, 10, 11, 13, 15) fault through r0 and r12 but not through r13, r14 or r15.
    // Modes 0 and 12 do not update and never fault.
    struct Case {
        u16 c14, word;
        bool faults;
    } cases[] = {
        {1, zw(7, 9, 1, 0), true},    {1, zw(7, 9, 1, 12), true},   {1, zw(7, 9, 1, 13), false},
        {1, zw(7, 15, 1, 14), false}, {1, zw(7, 0, 1, 0), false},   {1, zw(7, 12, 1, 2), false},
        {1, zw(7, 13, 1, 2), true},   {1, zw(6, 9, 1, 0), false},   {2, zw(6, 9, 1, 0), true},
        {2, zw(6, 11, 2, 12), true},  {2, zw(6, 10, 1, 15), false}, {2, zw(7, 9, 1, 0), false},
    };
    for (const Case &k : cases) {
        FlatDsp f;
        f.core.c[14] = k.c14;
        f.load(0x40, {k.word});
        // Every pointer the rows use points into ordinary data memory, so only the restriction can
        // make a row fault.
        f.core.r[0] = f.core.r[12] = f.core.r[13] = f.core.r[14] = f.core.r[15] = 0x500;
        EXPECT_EQ(zdsp_core_step(&f.core, &f.mem), k.faults ? 0 : 1) << std::hex << k.word;
        EXPECT_EQ(f.core.fault_code, k.faults ? (u32)ZDSP_FAULT_ILLEGAL : 0u) << std::hex << k.word;
        // A fault leaves the PC on the word; otherwise the PC moves one past it.
        EXPECT_EQ(f.core.pc, k.faults ? 0x40 : 0x41);
    }
}

// --- Addressing -------------------------------------------------------------

struct AddrCase {
    const char *name;
    const char *init; // registers, c15 and buffer bounds
    u32 x, b;         // load mode and pointer register (A = 4, or 2 for two words)
    u16 addr, addr2;  // expected word addresses (addr2 for two-word modes)
    // Pointer register after the step; it equals the start value for modes without update.
    u16 new_pointer;
};

// Data word a holds a ^ 0x5A5A, so a loaded value names its address.
constexpr u16 tag(u16 a) { return a ^ 0x5A5A; }

// Modes 0-7 add a small offset without updating: 3 gives +3, 4 gives -4, 6 gives -2. A circular
// wrap subtracts the buffer length once the sum reaches the end. Example: r14 = 0x20F with +2
// gives 0x211, which is past 0x210, so the result is 0x211 - 0x10 = 0x201. Near the top, with the
// buffer at fff0-ffff and r15 = fffe, +2 gives 0x10000, compared before any 16-bit wrap, so the
// result is 0x10000 - 0xF = 0xFFF1.
const AddrCase kAddr[] = {
    {"offset -4", "r6=0100", 4, 6, 0x00FC, 0, 0x0100},
    {"offset +3", "r6=0100", 3, 6, 0x0103, 0, 0x0100},
    {"offset wraps", "r6=0001", 6, 6, 0xFFFF, 0, 0x0001},
    {"two words, +2", "r6=0100", 8, 6, 0x0100, 0x0101, 0x0102},
    {"post +1", "r6=0100", 9, 6, 0x0100, 0, 0x0101},
    {"post +2", "r6=0100", 10, 6, 0x0100, 0, 0x0102},
    {"two words below, -2", "r6=0100", 11, 6, 0x00FF, 0x0100, 0x00FE},
    {"indexed", "r6=0100 r7=0020", 12, 6, 0x0120, 0, 0x0100},
    {"indexed with update", "r6=0100 r7=fff0", 13, 6, 0x00F0, 0, 0x00F0},
    {"post -2", "r6=0100", 14, 6, 0x0100, 0, 0x00FE},
    {"post -1", "r6=0000", 15, 6, 0x0000, 0, 0xFFFF},
    // Circular buffers: r14 with c15 bit 3 in [c19, c21), r15 with bit 2 in [c20, c22).
    {"circular +1 at end-1 wraps to start", "c15=8 c19=0200 c21=0210 r14=020f", 9, 14, 0x020F, 0, 0x0200},
    {"circular +2 at end-1", "c15=8 c19=0200 c21=0210 r14=020f", 10, 14, 0x020F, 0, 0x0201},
    {"circular +2 at end-2", "c15=8 c19=0200 c21=0210 r14=020e", 10, 14, 0x020E, 0, 0x0200},
    {"circular two words across the end", "c15=8 c19=0200 c21=0210 r14=020f", 8, 14, 0x020F, 0x0200, 0x0201},
    {"circular inside", "c15=8 c19=0200 c21=0210 r14=0205", 10, 14, 0x0205, 0, 0x0207},
    {"pointer at end is outside", "c15=8 c19=0200 c21=0210 r14=0210", 9, 14, 0x0210, 0, 0x0211},
    {"pointer below start is outside", "c15=8 c19=0200 c21=0210 r14=01ff", 10, 14, 0x01FF, 0, 0x0201},
    {"one-word buffer is not circular", "c15=8 c19=0200 c21=0201 r14=0200", 9, 14, 0x0200, 0, 0x0201},
    {"r14 bounds need bit 3", "c15=4 c19=0200 c21=0210 r14=020f", 9, 14, 0x020F, 0, 0x0210},
    {"r15 uses c20/c22", "c15=4 c19=0 c21=0 c20=0300 c22=0304 r15=0303", 9, 15, 0x0303, 0, 0x0300},
    {"circular -1 is plain", "c15=8 c19=0200 c21=0210 r14=0200", 15, 14, 0x0200, 0, 0x01FF},
    // Near the top of the space the sum is compared before it wraps.
    {"circular +2 past ffff", "c15=4 c20=fff0 c22=ffff r15=fffe", 10, 15, 0xFFFE, 0, 0xFFF1},
    {"circular +1 to ffff", "c15=4 c20=fff0 c22=ffff r15=fffe", 9, 15, 0xFFFE, 0, 0xFFF0},
    {"circular two words at ffff", "c15=4 c20=fff0 c22=ffff r15=fffe", 8, 15, 0xFFFE, 0xFFF0, 0xFFF1},
    {"whole-space buffer", "c15=4 c20=0 c22=ffff r15=fffe", 10, 15, 0xFFFE, 0, 0x0001},
};

class ZdspAddressing : public ::testing::TestWithParam<AddrCase> {};

TEST_P(ZdspAddressing, LoadAndStore) {
    const AddrCase &k = GetParam();
    // Modes 8 and 11 move two words, so they use the r2:r3 pair instead of r4:r5.
    const bool two = k.x == 8 || k.x == 11;
    const u32 a = two ? 2 : 4;
    // Each row runs twice, as a load and then as a store, each on a fresh fixture.
    for (int store = 0; store < 2; store++) {
        FlatDsp f;
        // Every data word holds tag(address), so a loaded value shows where it came from and any
        // overwritten word stands out.
        for (u32 i = 0; i < 65536; i++)
            f.data[i] = tag((u16)i);
        f.core.pc = 0x0010;
        apply(f.core, k.init);
        // Marker values: a store must write exactly these, and a one-word load must leave r[a + 1]
        // holding 0xBBBB.
        f.core.r[a] = 0xAAAA;
        f.core.r[a + 1] = 0xBBBB;
        f.prog[0x10] = zw(store ? 6 : 7, k.x, a, k.b);
        // Every row's mode and registers are legal, so the step must complete.
        ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1) << k.name;
        // Loads and stores share the addressing and update rules, so both must leave the same new
        // pointer.
        EXPECT_EQ(f.core.r[k.b], k.new_pointer) << k.name;
        if (store) {
            EXPECT_EQ(f.data[k.addr], 0xAAAA) << k.name;
            if (two) {
                EXPECT_EQ(f.data[k.addr2], 0xBBBB) << k.name;
            }
            // Counting the changed words proves that a store touches nothing beyond its one or two
            // target words.
            u32 changed = 0;
            for (u32 i = 0; i < 65536; i++)
                changed += f.data[i] != tag((u16)i);
            EXPECT_EQ(changed, two ? 2u : 1u) << k.name;
        } else {
            EXPECT_EQ(f.core.r[a], tag(k.addr)) << k.name;
            EXPECT_EQ(f.core.r[a + 1], two ? tag(k.addr2) : 0xBBBB) << k.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZdspAddressing, ::testing::ValuesIn(kAddr),
                         [](const auto &info) { return zdsp_case_name(info.param.name, info.index); });

// The first word is a post-increment load into its own pointer r6, which ends with the incremented
// pointer 0x101, not the loaded 0x1111.
TEST(ZdspCore, LoadIntoThePointerLetsThePointerWin) {
    FlatDsp f;
    f.data[0x100] = 0x1111;
    f.data[0x101] = 0x2222;
    f.core.r[6] = 0x100;
    f.load(0x10, {zw(7, 9, 6, 6), zw(7, 8, 6, 7)});
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    EXPECT_EQ(f.core.r[6], 0x101);
    // The second word reads through r7. r6 takes data[0x100], while r7, which is both the pointer
    // and the second destination, ends as 0x100 + 2 rather than 0x2222.
    f.core.r[7] = 0x100; // two-word load whose second register is the pointer
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    EXPECT_EQ(f.core.r[6], 0x1111);
    EXPECT_EQ(f.core.r[7], 0x102);
}

// A two-word store with post +2 through r2, which is also the first source register.
TEST(ZdspCore, TwoWordStoreWritesTheStartingValues) {
    FlatDsp f;
    f.core.r[2] = 0x100; // also the pointer: the stored word is the old pointer
    f.core.r[3] = 0x3333;
    f.load(0x10, {zw(6, 8, 2, 2)});
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    // The first stored word is r2's value before the update (0x100); the second is r3.
    EXPECT_EQ(f.data[0x100], 0x100);
    EXPECT_EQ(f.data[0x101], 0x3333);
    EXPECT_EQ(f.core.r[2], 0x102);
}

// Spaces and windows: which accesses the core serves itself and which reach
// the bus.
TEST(ZdspCore, SpacesAndWindows) {
    // Each row sets c15 and a pointer and counts bus calls: 0 means the core served the access
    // from its own arrays, 1 means it went through the bus. In these rows, with c15 = 0 internal
    // data ends at 0x9FFF; bit 0 sends low data addresses to the bus; bit 5 makes loads read
    // program space, internal up to 0x3FFF; bit 4 makes stores write program space.
    struct Case {
        u16 c15, pointer, word;
        u32 bus_reads, bus_writes;
        bool program;
    } cases[] = {
        {0x0000, 0x9FFF, zw(7, 9, 1, 6), 0, 0, false},
        {0x0000, 0xA000, zw(7, 9, 1, 6), 1, 0, false},
        {0x0001, 0x0000, zw(7, 9, 1, 6), 1, 0, false}, // data window over low memory
        {0x0001, 0x0000, zw(6, 9, 1, 6), 0, 1, false},
        {0x0020, 0x3FFF, zw(7, 9, 1, 6), 0, 0, true}, // loads from program space
        {0x0020, 0x4000, zw(7, 9, 1, 6), 1, 0, true},
        {0x0010, 0x0123, zw(6, 9, 1, 6), 0, 0, true}, // stores to program space
        {0x0410, 0x0123, zw(6, 9, 1, 6), 0, 0, true}, // bit 10 keeps the internal program memory
    };
    for (const Case &k : cases) {
        FlatDsp f;
        f.core.c[15] = k.c15;
        f.core.r[6] = k.pointer;
        f.core.r[1] = 0x7777;
        (k.program ? f.prog : f.data)[k.pointer] = 0x4242;
        f.load(0x20, {k.word});
        ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
        EXPECT_EQ(f.bus_reads, k.bus_reads) << std::hex << k.c15 << " " << k.pointer;
        EXPECT_EQ(f.bus_writes, k.bus_writes) << std::hex << k.c15 << " " << k.pointer;
        // Class 7 rows load into r1; class 6 rows store r1's 0x7777.
        if ((k.word >> 12) == 7)
            EXPECT_EQ(f.core.r[1], 0x4242);
        else
            EXPECT_EQ((k.program ? f.prog : f.data)[k.pointer], 0x7777);
    }
    // Program window over 0x0000-0x3FFF: fetches go to the bus.
    FlatDsp f;
    // c15 bit 1 puts a program window over 0x0000-0x3FFF, so the fetch at 0x20 is the one bus
    // read.
    f.core.c[15] = 0x0002;
    f.load(0x20, {0xCF00});
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    EXPECT_EQ(f.bus_reads, 1u);
    // With bit 10 added, the next fetch, at 0x21, stays internal and the count does not move.
    f.core.c[15] = 0x0402;
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    EXPECT_EQ(f.bus_reads, 1u);
}

// An unresolved window access faults (2 for reads, 3 for writes) with the
// address as the fault word; the rest of the instruction still happens but
// the step makes no progress.
TEST(ZdspCore, WindowFaults) {
    FlatDsp f;
    // Addresses from 0xC000 up now fault in the bus functions; 0xBFFF lies above the internal data
    // range, so it also reaches the bus, but it resolves.
    f.unmapped_from = 0xC000;
    f.core.r[6] = 0xBFFF;
    f.data[0xBFFF] = 0x1234;
    f.load(0x30, {zw(7, 8, 2, 6)}); // two words: 0xBFFF resolves, 0xC000 does not
    // The step reports no progress although the first word loaded, the second read gave 0 and the
    // pointer still moved by 2.
    EXPECT_EQ(zdsp_core_step(&f.core, &f.mem), 0);
    EXPECT_EQ(f.core.fault_code, (u32)ZDSP_FAULT_UNMAPPED_READ);
    EXPECT_EQ(f.core.fault_pc, 0x30);
    EXPECT_EQ(f.core.fault_word, 0xC000);
    EXPECT_EQ(f.core.r[2], 0x1234);
    EXPECT_EQ(f.core.r[3], 0);
    // 0xBFFF + 2 = 0xC001: the update happens even though the instruction faulted.
    EXPECT_EQ(f.core.r[6], 0xC001);
    // The PC stays on the word and the instruction is not counted.
    EXPECT_EQ(f.core.pc, 0x30);
    EXPECT_EQ(f.core.insn_count, 0u);

    // A store to 0xC000: the write is dropped with fault 3 and the pointer still advances.
    FlatDsp g;
    g.unmapped_from = 0xC000;
    g.core.r[6] = 0xC000;
    g.core.r[1] = 0x5555;
    g.load(0x30, {zw(6, 9, 1, 6)});
    EXPECT_EQ(zdsp_core_step(&g.core, &g.mem), 0);
    EXPECT_EQ(g.core.fault_code, (u32)ZDSP_FAULT_UNMAPPED_WRITE);
    EXPECT_EQ(g.core.fault_word, 0xC000);
    EXPECT_EQ(g.core.r[6], 0xC001);

    // A fetch from an unresolved program window.
    FlatDsp h;
    h.unmapped_from = 0xF000;
    // After reset the PC is 0xF800, which the fetch reaches through the bus; with unmapped_from at
    // 0xF000 the very first fetch faults, with the fetch address as the fault word.
    EXPECT_EQ(h.core.pc, 0xF800);
    EXPECT_EQ(zdsp_core_step(&h.core, &h.mem), 0);
    EXPECT_EQ(h.core.fault_code, (u32)ZDSP_FAULT_UNMAPPED_READ);
    EXPECT_EQ(h.core.fault_pc, 0xF800);
    EXPECT_EQ(h.core.fault_word, 0xF800);
    // Reset clears the fault but keeps where it was.
    zdsp_core_reset(&h.core);
    EXPECT_EQ(h.core.fault_code, 0u);
    EXPECT_EQ(h.core.fault_pc, 0xF800);
}

// Writing c15 with bit 12 changed swaps r2-r9 with the shadow bank; writing it
// again with the same bit 12 does not.
TEST(ZdspCore, ShadowBankSwap) {
    // r1 = 0x1000 is the value written to c15, with bit 12 set. Registers and shadows start with
    // distinct values, so a swap is visible.
    FlatDsp f;
    for (int i = 0; i < 16; i++)
        f.core.r[i] = (u16)(0x100 + i);
    for (int i = 0; i < 8; i++)
        f.core.shadow[i] = (u16)(0x900 + i);
    f.core.r[1] = 0x1000;
    // Two writes of c15 = r1, then two class 10 x = 14 operations on c15 bit 12, which toggle that
    // bit, as the later checks show.
    f.load(0x10, {zw_ctl_write(15, 1), zw_ctl_write(15, 1), zw(10, 14, 15, 12), zw(10, 14, 15, 12)});
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1); // bit 12 set: swap
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(f.core.r[i], i >= 2 && i <= 9 ? 0x900 + (i - 2) : i == 1 ? 0x1000 : 0x100 + i) << i;
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(f.core.shadow[i], 0x102 + i);
    EXPECT_EQ(f.core.c[15], 0x1000);
    // c15 already has bit 12 set, so this write leaves the bank alone.
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1); // same bit: no swap
    EXPECT_EQ(f.core.r[2], 0x900);
    // The toggle clears bit 12 and swaps back: r2 is 0x102 again and the shadow bank again starts
    // at 0x900.
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1); // toggled back by a bit operation: swap
    EXPECT_EQ(f.core.r[2], 0x102);
    EXPECT_EQ(f.core.shadow[0], 0x900);
    EXPECT_EQ(f.core.c[15], 0x0000);
    // Toggling once more swaps again, so r9 returns to 0x907.
    ASSERT_EQ(zdsp_core_step(&f.core, &f.mem), 1);
    EXPECT_EQ(f.core.r[9], 0x907);
}

TEST(ZdspCore, ResetState) {
    FlatDsp f;
    // Filling with 0x5A bytes lets cleared fields be told from untouched ones.
    std::memset(f.core.r, 0x5A, sizeof f.core.r);
    std::memset(f.core.c, 0x5A, sizeof f.core.c);
    f.core.insn_count = 99;
    f.core.fault_code = 1;
    f.core.fault_pc = 0x1234;
    f.core.fault_word = 0xF00F;
    f.core.prescale[1] = 3;
    f.core.deferred_ticks = 7;
    zdsp_core_reset(&f.core);
    // Reset clears registers, control registers, counters, prescale and deferral, and puts the PC
    // at 0xF800, but keeps fault_pc and fault_word.
    EXPECT_EQ(f.core.pc, 0xF800);
    EXPECT_EQ(f.core.r[7], 0);
    EXPECT_EQ(f.core.c[31], 0);
    EXPECT_EQ(f.core.insn_count, 0u);
    EXPECT_EQ(f.core.fault_code, 0u);
    EXPECT_EQ(f.core.fault_pc, 0x1234);
    EXPECT_EQ(f.core.fault_word, 0xF00F);
    EXPECT_EQ(f.core.prescale[1], 0);
    EXPECT_EQ(f.core.deferred_ticks, 0u);
}

// Halt (c15 bit 15) stops the core until reset; a batch stops after the
// instruction that halts.
TEST(ZdspCore, HaltStopsTheCore) {
    FlatDsp f;
    // Every other program word is the no-op, so a core that failed to halt would keep completing
    // instructions and the counts would differ.
    f.fill_nop();
    // Bit 15 set: writing r1 to c15 halts the core.
    f.core.r[1] = 0x8000;
    f.load(0x10, {0xCF00, zw_ctl_write(15, 1), 0xCF00});
    // The batch runs the no-op and the halting write and then stops: 2 instructions, with the PC
    // one past the write.
    EXPECT_EQ(zdsp_core_run(&f.core, &f.mem, 100), 2u);
    EXPECT_EQ(f.core.pc, 0x12);
    // Once halted, batches and steps make no progress and the instruction count stays 2.
    EXPECT_EQ(zdsp_core_run(&f.core, &f.mem, 100), 0u);
    EXPECT_EQ(zdsp_core_step(&f.core, &f.mem), 0);
    EXPECT_EQ(f.core.insn_count, 2u);
}

// The stored-state check: the fault code, the prescale counts and the
// deferral, which may not carry a running timer's count to its divisor.
TEST(ZdspCore, StateValidity) {
    // In these rows a fault code of 4, a prescale count of 64 and a countdown of 0x40000001 are
    // rejected. With a running timer and a nonzero counter (c23), prescale + deferred_ticks +
    // tick_countdown must stay under the divisor the row name gives: 10 + 40 + 13 = 63 passes at
    // 64, one more fails; 2 + 3 + 2 = 7 passes at 8.
    struct Case {
        const char *name;
        u32 fault;
        u16 c1, c23;
        u8 prescale;
        u32 deferred, countdown;
        bool valid;
    } cases[] = {
        {"reset", 0, 0, 0, 0, 0, 0, true},
        {"fault code 4", 4, 0, 0, 0, 0, 0, false},
        {"prescale 64", 0, 0, 0, 64, 0, 0, false},
        {"countdown past the no-timer value", 0, 0, 0, 0, 0, 0x40000001, false},
        {"divisor 64, up to 63", 0, 0x00BF, 5, 10, 40, 13, true},
        {"divisor 64, to 64", 0, 0x00BF, 5, 10, 40, 14, false},
        {"divisor 8, up to 7", 0, 0x0087, 5, 2, 3, 2, true},
        {"divisor 8, to 8", 0, 0x0087, 5, 2, 3, 3, false},
        {"divisor lowered under the count, nothing deferred", 0, 0x0087, 5, 30, 0, 0, true},
        {"divisor lowered under the count, deferring", 0, 0x0087, 5, 30, 0, 1, false},
        {"timer stopped: the deferral is harmless", 0, 0x0007, 5, 30, 0, 1, true},
        {"counter at 0: the deferral is harmless", 0, 0x0087, 0, 30, 0, 1, true},
    };
    // Each row sets the fields directly on a reset core, without running it, and asks only the
    // check; a prescale count already over the divisor passes only while nothing is deferred or
    // counted down.
    for (const Case &k : cases) {
        FlatDsp f;
        f.core.fault_code = k.fault;
        f.core.c[1] = k.c1;
        f.core.c[23] = k.c23;
        f.core.prescale[0] = k.prescale;
        f.core.deferred_ticks = k.deferred;
        f.core.tick_countdown = k.countdown;
        EXPECT_EQ(zdsp_core_state_valid(&f.core), k.valid) << k.name;
    }
}

} // namespace
