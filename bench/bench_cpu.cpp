// CPU benchmark: the guest workload tests/guest/bench_cpu.S through the
// interpreter (arm9_step over a flat-memory bus), through the JIT (dynarmic,
// the same bus, RAM through its host page table) and through unicorn's
// ARM926, in one run. Prints guest instructions per second for each and the
// ratios.
//
// The workload's word 1 holds the address of its final self-loop; both
// engines run until r15 reaches it. The interpreter counts the instructions it
// executes; unicorn runs the same program to the same address, so the count is
// the same (the final checksums are compared to make sure).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>
#include "cpu/arm9.h"
#include "jit/jit.h"

#if __has_include(<unicorn/unicorn.h>)
#include <unicorn/unicorn.h>
#define HAVE_UNICORN 1
#else
#define HAVE_UNICORN 0
#endif

namespace {

const u32 RAM_BASE = 0x10000000;
const u32 RAM_SIZE = 0x100000;
const u32 ROM_SIZE = 0x10000;
const u32 CHECKSUM_ADDR = 0x10001000;

struct FlatMemory {
    u8 rom[ROM_SIZE];
    u8 ram[RAM_SIZE];
};

u8 *host(FlatMemory *m, u32 addr, u32 size) {
    if (addr <= ROM_SIZE - size)
        return m->rom + addr;
    if (addr >= RAM_BASE && addr - RAM_BASE <= RAM_SIZE - size)
        return m->ram + (addr - RAM_BASE);
    return nullptr;
}

u32 rd(void *u, u32 a, u32 size) {
    u8 *p = host((FlatMemory *)u, a, size);
    u32 v = 0;
    if (p)
        memcpy(&v, p, size);
    return v;
}
void wr(void *u, u32 a, u32 v, u32 size) {
    u8 *p = host((FlatMemory *)u, a, size);
    if (p)
        memcpy(p, &v, size);
}
u32 rd32(void *u, u32 a) { return rd(u, a, 4); }
u32 rd16(void *u, u32 a) { return rd(u, a, 2); }
u32 rd8(void *u, u32 a) { return rd(u, a, 1); }
void wr32(void *u, u32 a, u32 v) { wr(u, a, v, 4); }
void wr16(void *u, u32 a, u32 v) { wr(u, a, v, 2); }
void wr8(void *u, u32 a, u32 v) { wr(u, a, v, 1); }
u8 *page(void *u, u32 a) { return host((FlatMemory *)u, a & ~0xFFFu, 0x1000); }
// The JIT maps only RAM pages for reads and writes (the program lies in ROM).
u8 *rw_page(void *u, u32 a) { return a >= RAM_BASE ? host((FlatMemory *)u, a & ~0xFFFu, 0x1000) : nullptr; }

// A fresh flat memory with the workload and a CPU record at reset over it.
void start(FlatMemory *mem, const std::vector<u8> &image, Arm9Cpu *cpu, u8 *(*rw)(void *, u32)) {
    memset(mem, 0, sizeof *mem);
    memcpy(mem->rom, image.data(), ROM_SIZE);
    memset(cpu, 0, sizeof *cpu);
    cpu->bus = Arm9Bus{mem, rd32, rd16, rd8, wr32, wr16, wr8, page, rw};
    cpu->cpsr = ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F;
    cpu->fpexc = 0x40000000;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
    const char *path = KESTRUM_GUEST_DIR "/bench_cpu.bin";
    FILE *f = fopen(path, "rb");
    if (!f) {
        printf("bench_cpu: cannot open %s\n", path);
        return 1;
    }
    std::vector<u8> image(ROM_SIZE);
    size_t len = fread(image.data(), 1, ROM_SIZE, f);
    fclose(f);
    u32 done, iterations;
    memcpy(&done, image.data() + 4, 4);
    memcpy(&iterations, image.data() + 8, 4);
    printf("bench_cpu: workload %zu bytes, %u iterations, ends at 0x%08X\n", len, iterations, done);

    // Interpreter.
    FlatMemory *mem = new FlatMemory();
    Arm9Cpu cpu;
    start(mem, image, &cpu, page);
    // An upper bound well above the workload's length, so a faulty
    // interpreter cannot hang the benchmark.
    const u64 limit = (u64)iterations * 1000 + 100000;
    u64 count = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (cpu.r[15] != done && count < limit) {
        if (arm9_step(&cpu) == 0)
            break; // placeholder interpreter: nothing runs
        count++;
    }
    double t_interp = seconds_since(t0);
    if (cpu.r[15] != done) {
        printf("bench_cpu: the interpreter did not reach the end (r15=0x%08X after %llu instructions)\n", cpu.r[15],
               (unsigned long long)count);
        delete mem;
        return 1;
    }
    u32 sum_interp = rd32(mem, CHECKSUM_ADDR);
    double ips_interp = count / t_interp;
    printf("interpreter: %llu instructions in %.3f s: %.1f M instructions/s (checksum %08X)\n",
           (unsigned long long)count, t_interp, ips_interp / 1e6, sum_interp);

    // JIT: the same program from the same state, run to the final loop in
    // runs of a million cycles.
    Arm9Cpu jcpu;
    start(mem, image, &jcpu, rw_page);
    if (!jit_init(&jcpu)) {
        printf("bench_cpu: the JIT did not start\n");
        delete mem;
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    while (jcpu.r[15] != done && jcpu.cycles < limit * 20)
        jit_run_until(&jcpu, jcpu.cycles + 1000000);
    double t_jit = seconds_since(t0);
    jit_shutdown();
    u32 sum_jit = rd32(mem, CHECKSUM_ADDR);
    // The final self-loop runs until the run's budget is spent; the count is
    // the interpreter's (the same program to the same address).
    double ips_jit = count / t_jit;
    printf("JIT:         %llu instructions in %.3f s: %.1f M instructions/s (checksum %08X, %s)\n",
           (unsigned long long)count, t_jit, ips_jit / 1e6, sum_jit, sum_jit == sum_interp ? "agrees" : "DIFFERS");
    printf("ratio JIT/interpreter: %.2f\n", ips_jit / ips_interp);

#if HAVE_UNICORN
    uc_engine *uc;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
        printf("unicorn: cannot open\n");
        delete mem;
        return 1;
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926);
    uc_mem_map(uc, 0, ROM_SIZE, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, RAM_BASE, RAM_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    uc_mem_write(uc, 0, image.data(), ROM_SIZE);
    u32 cpsr = ARM9_MODE_SVC | ARM9_CPSR_I | ARM9_CPSR_F;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    t0 = std::chrono::steady_clock::now();
    uc_err e = uc_emu_start(uc, 0, done, 0, 0);
    double t_uc = seconds_since(t0);
    u32 sum_uc = 0, pc = 0;
    uc_mem_read(uc, CHECKSUM_ADDR, &sum_uc, 4);
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uc_close(uc);
    if (e != UC_ERR_OK || pc != done) {
        printf("unicorn: stopped with %s at 0x%08X\n", uc_strerror(e), pc);
        delete mem;
        return 1;
    }
    double ips_uc = count / t_uc;
    printf("unicorn:     %llu instructions in %.3f s: %.1f M instructions/s (checksum %08X)\n",
           (unsigned long long)count, t_uc, ips_uc / 1e6, sum_uc);
    printf("results %s\n", sum_uc == sum_interp ? "agree" : "DIFFER");
    printf("ratio interpreter/unicorn: %.2f (goal: at least 2.00)\n", ips_interp / ips_uc);
    printf("ratio JIT/unicorn: %.2f (goal: at least 10.00)\n", ips_jit / ips_uc);
#else
    printf("unicorn: not available, no comparison\n");
#endif
    delete mem;
    return 0;
}
