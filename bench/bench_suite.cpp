// Program-suite benchmark: the self-checking C programs of bench/suite, each
// built for ARM and for Thumb, run on the emulated machine under the JIT and
// under the interpreter and as Linux user programs under qemu-arm, in one
// run. Every run is a child process and is timed by its whole CPU time (user
// + system, from wait4), start-up included. Prints per program and as
// geometric means over the ARM builds, the Thumb builds and all: the JIT's
// time over qemu's, the interpreter's over qemu's, the JIT's over the
// interpreter's, and each run's self-check (its checksum against the host
// build of the same source). Ends with the JIT's start-up cost beside the
// interpreter's, on a bare machine and through the libretro entry points.
//
//   bench_suite [--scale PERCENT] [--only NAME,...] [--isa arm|thumb]
//               [--layout rom|ram|both] [--repeat N] [--jobs N] [--no-qemu]
//               [--no-interp] [--timeout SECONDS]
//
// --scale runs each program for PERCENT of its default rounds (at least one
// round); --layout picks the boot ROMs that run in place (rom, the default)
// or those that load the program into RAM first (ram, labelled NAME.ISA.ram);
// --timeout is each run's limit in CPU seconds (default 300); --repeat takes
// the fastest of N runs of each; --jobs runs up to N children at once (each
// is still timed by its own CPU time, but runs side by side share caches:
// the default is one at a time); --no-interp leaves out the interpreter's
// runs, by far the longest.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libretro.h>

#include "common/bytes.h"
#include "common/log.h"
#include "hw/host.h"
#include "hw/soc.h"

namespace {

const u32 HEADER_OFFSET = 0x20; // after the eight exception vectors
const u32 HEADER_MAGIC = 0x53554954;
const u32 MAILBOX_DONE = 0x444F4E45;

struct Options {
    u32 scale_percent = 100;
    std::vector<std::string> only;
    std::string isa; // empty: both
    std::string layout = "rom";
    int repeat = 1;
    int jobs = 1;
    bool qemu = true;
    bool interp = true;
    unsigned timeout = 300;
};

// One child run: what it printed, how it ended and the CPU time it used.
struct ChildResult {
    std::string out;
    bool exited_ok = false; // exit status 0
    bool timed_out = false;
    double cpu_s = 0;
};

struct RunResult {
    bool ran = false; // the run happened (a missing qemu leaves it false)
    bool ok = false;  // it finished and its checksum matched
    double cpu_s = 0; // fastest of the repeats
    std::string note; // why it failed, when it did
};

void quiet(void *, int, const char *) {}

double cpu_seconds(const rusage &ru) {
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// A child process started by start_child: its id and the read end of the
// pipe that holds its standard output.
struct Child {
    pid_t pid = -1;
    int fd = -1;
};

// Starts body() in a child whose standard output goes to a pipe; body's
// return value is the child's exit status. A child that uses more than the
// timeout's CPU seconds is ended. Every child prints a line or two, well within a
// pipe's buffer, so it never waits for the parent to read.
template <typename F>
Child start_child(unsigned timeout, F body) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0)
        return c;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return c;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        // The limit is CPU time, so a loaded machine does not cut runs
        // short; the alarm only ends a child that waits forever.
        rlimit cpu = {timeout, timeout + 1};
        setrlimit(RLIMIT_CPU, &cpu);
        alarm(timeout * 20);
        int rc = body();
        std::fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    c.pid = pid;
    c.fd = fds[0];
    return c;
}

// What a child that has ended left: its output, from the pipe, and its
// status and resource use, from wait4.
ChildResult finish_child(const Child &c, int status, const rusage &ru) {
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(c.fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        r.out.append(buf, (size_t)n);
    }
    close(c.fd);
    r.cpu_s = cpu_seconds(ru);
    r.exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.timed_out = WIFSIGNALED(status) &&
                  (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGALRM);
    return r;
}

ChildResult wait_child(const Child &c) {
    if (c.pid < 0)
        return ChildResult{};
    int status = 0;
    rusage ru{};
    while (wait4(c.pid, &status, 0, &ru) < 0 && errno == EINTR) {}
    return finish_child(c, status, ru);
}

template <typename F>
ChildResult run_child(unsigned timeout, F body) {
    return wait_child(start_child(timeout, body));
}

Child start_exec(unsigned timeout, const std::vector<std::string> &argv) {
    return start_child(timeout, [&]() {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        return 127;
    });
}

// Runs a boot ROM on a fresh machine until its mailbox says done; prints the
// checksum, the frames and the emulated cycles it took. Exit status 1: the
// program's own self-checks failed.
int machine_child(const std::vector<u8> &rom, bool jit) {
    log_set_sink(quiet, nullptr);
    SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
    if (!h)
        return 2;
    const u32 *mailbox = (const u32 *)h->soc->ram;
    u64 frames = 0;
    while (mailbox[0] != MAILBOX_DONE) {
        soc_host_run_frames(h, 1);
        frames++;
    }
    u32 failures = mailbox[2];
    std::printf("%08x %llu %llu\n", mailbox[1], (unsigned long long)frames, (unsigned long long)h->cpu.cycles);
    soc_host_destroy(h);
    return failures ? 1 : 0;
}

bool read_file(const std::string &path, std::vector<u8> &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    u8 buf[65536];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// The checksum a run printed: its first word, as hexadecimal.
bool parse_checksum(const std::string &out, u32 *sum) {
    char *end = nullptr;
    unsigned long v = std::strtoul(out.c_str(), &end, 16);
    if (end == out.c_str())
        return false;
    *sum = (u32)v;
    return true;
}

// Adds one run to a result: the fastest run counts, and any failed run
// fails the result.
void record(RunResult *res, const ChildResult &c, u32 expect) {
    if (!res->ran) {
        res->ran = true;
        res->ok = true;
        res->cpu_s = c.cpu_s;
    } else if (c.cpu_s < res->cpu_s) {
        res->cpu_s = c.cpu_s;
    }
    u32 sum = 0;
    const char *why = nullptr;
    char buf[64];
    if (c.timed_out) {
        why = "timed out";
    } else if (!parse_checksum(c.out, &sum)) {
        why = "did not finish";
    } else if (!c.exited_ok) {
        why = "its self-check failed";
    } else if (sum != expect) {
        std::snprintf(buf, sizeof buf, "checksum %08x, expected %08x", sum, expect);
        why = buf;
    }
    if (why) {
        res->ok = false;
        res->note = why;
    }
}

bool find_in_path(const char *name) {
    const char *path = std::getenv("PATH");
    if (!path)
        return false;
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        // An empty entry means the working directory.
        const std::string dir = end > start ? p.substr(start, end - start) : std::string(".");
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos)
            end = s.size();
        if (end > start)
            out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int usage() {
    std::fprintf(stderr, "usage: bench_suite [--scale PERCENT] [--only NAME,...] [--isa arm|thumb] "
                         "[--layout rom|ram|both] [--repeat N] [--jobs N] [--no-qemu] [--no-interp] "
                         "[--timeout SECONDS]\n");
    return 2;
}

// Geometric mean of a set of ratios.
struct GeoMean {
    double log_sum = 0;
    int n = 0;
    void add(double r) {
        if (r > 0) {
            log_sum += std::log(r);
            n++;
        }
    }
    double value() const { return n ? std::exp(log_sum / n) : 0; }
};

struct Ratios {
    GeoMean jit_qemu, interp_qemu, jit_interp;
    int programs = 0;
};

const char *mark(const RunResult &r) { return !r.ran ? "-" : r.ok ? "ok" : "FAIL"; }

enum Engine { ENGINE_QEMU, ENGINE_JIT, ENGINE_INTERP };

// One program built for one instruction set and layout.
struct Build {
    std::string name, label;
    const char *isa = "";
    std::vector<u8> rom; // with its rounds patched in
    u32 rounds = 0;
    u32 expect = 0;      // the host build's checksum
    int pending = 0;     // runs not yet done
    RunResult result[3]; // by Engine
};

// Prints a build's row and adds its ratios to the means of its ISA and of
// all builds.
void print_row(const Build &b, Ratios *arm_r, Ratios *thumb_r, Ratios *all_r, std::vector<std::string> *slower,
               std::vector<std::string> *failed) {
    const RunResult &q = b.result[ENGINE_QEMU], &j = b.result[ENGINE_JIT], &in = b.result[ENGINE_INTERP];
    char qs[16] = "-", js[16] = "-", is[16] = "-", jq[16] = "-", iq[16] = "-", ji[16] = "-";
    if (q.ran)
        std::snprintf(qs, sizeof qs, "%.3f", q.cpu_s);
    if (j.ran)
        std::snprintf(js, sizeof js, "%.3f", j.cpu_s);
    if (in.ran)
        std::snprintf(is, sizeof is, "%.3f", in.cpu_s);
    bool all_ok = j.ok && (!in.ran || in.ok) && (!q.ran || q.ok);
    if (q.ran && q.cpu_s > 0) {
        std::snprintf(jq, sizeof jq, "%.2f", j.cpu_s / q.cpu_s);
        if (in.ran)
            std::snprintf(iq, sizeof iq, "%.2f", in.cpu_s / q.cpu_s);
    }
    if (in.ran && in.cpu_s > 0)
        std::snprintf(ji, sizeof ji, "%.2f", j.cpu_s / in.cpu_s);
    std::printf("%-17s %6u %8s %8s %8s %9s %12s %11s  %s/%s/%s", b.label.c_str(), b.rounds, qs, js, is, jq, iq, ji,
                mark(q), mark(j), mark(in));
    for (int e : {ENGINE_QEMU, ENGINE_JIT, ENGINE_INTERP})
        if (b.result[e].ran && !b.result[e].ok)
            std::printf("  [%s: %s]",
                        e == ENGINE_QEMU  ? "qemu"
                        : e == ENGINE_JIT ? "JIT"
                                          : "interp",
                        b.result[e].note.c_str());
    std::printf("\n");
    std::fflush(stdout);
    if (!all_ok) {
        failed->push_back(b.label);
        return;
    }
    for (Ratios *r : {std::strcmp(b.isa, "arm") == 0 ? arm_r : thumb_r, all_r}) {
        r->programs++;
        if (q.ran && q.cpu_s > 0) {
            r->jit_qemu.add(j.cpu_s / q.cpu_s);
            if (in.ran)
                r->interp_qemu.add(in.cpu_s / q.cpu_s);
        }
        if (in.ran && in.cpu_s > 0)
            r->jit_interp.add(j.cpu_s / in.cpu_s);
    }
    if (in.ran && j.cpu_s > in.cpu_s)
        slower->push_back(b.label);
}

// Start-up: the CPU time of a child that builds a machine on a trivial boot
// ROM (a branch to itself), runs one frame and takes it down; fastest of 5.
double startup_cost(bool jit) {
    std::vector<u8> rom(4096, 0);
    put_le32(rom.data(), 0xEAFFFFFE);
    double best = 0;
    for (int i = 0; i < 5; i++) {
        ChildResult c = run_child(60, [&]() {
            log_set_sink(quiet, nullptr);
            SocHost *h = soc_host_create(rom.data(), (u32)rom.size(), jit);
            if (!h)
                return 2;
            soc_host_run_frames(h, 1);
            soc_host_destroy(h);
            return 0;
        });
        if (!c.exited_ok)
            return -1;
        if (i == 0 || c.cpu_s < best)
            best = c.cpu_s;
    }
    return best;
}

// The same through the libretro entry points, as a frontend starts the core:
// a system folder with the trivial boot ROM, an empty save folder (so the
// save files are created), the CPU option, one retro_run, then unload and
// deinit. The folders live under a fresh temporary directory.
namespace fe {
const char *g_system, *g_saves, *g_cpu;
bool env(unsigned cmd, void *data) {
    switch (cmd) {
    case RETRO_ENVIRONMENT_GET_SYSTEM_DIRECTORY: *(const char **)data = g_system; return true;
    case RETRO_ENVIRONMENT_GET_SAVE_DIRECTORY: *(const char **)data = g_saves; return true;
    case RETRO_ENVIRONMENT_GET_VARIABLE: {
        retro_variable *v = (retro_variable *)data;
        if (std::strcmp(v->key, "kestrum_cpu") != 0)
            return false;
        v->value = g_cpu;
        return true;
    }
    case RETRO_ENVIRONMENT_SET_PIXEL_FORMAT:
    case RETRO_ENVIRONMENT_SET_SUPPORT_NO_GAME:
    case RETRO_ENVIRONMENT_SET_VARIABLES: return true;
    default: return false;
    }
}
void video(const void *, unsigned, unsigned, size_t) {}
void sample(int16_t, int16_t) {}
size_t batch(const int16_t *, size_t frames) { return frames; }
void poll() {}
int16_t input(unsigned, unsigned, unsigned, unsigned) { return 0; }
} // namespace fe

double frontend_startup_cost(bool jit) {
    char tmpl[] = "/tmp/bench_suite_XXXXXX";
    if (!mkdtemp(tmpl))
        return -1;
    std::string root = tmpl, system = root + "/system", saves = root + "/saves";
    mkdir(system.c_str(), 0755);
    std::vector<u8> rom(4096, 0);
    put_le32(rom.data(), 0xEAFFFFFE);
    if (FILE *f = std::fopen((system + "/70004.bin").c_str(), "wb")) {
        std::fwrite(rom.data(), 1, rom.size(), f);
        std::fclose(f);
    }
    double best = -1;
    for (int i = 0; i < 5; i++) {
        // A fresh save folder each time: the first start of a console.
        std::error_code ec;
        std::filesystem::remove_all(saves, ec);
        if (mkdir(saves.c_str(), 0755) != 0)
            break;
        ChildResult c = run_child(60, [&]() {
            log_set_sink(quiet, nullptr);
            fe::g_system = system.c_str();
            fe::g_saves = saves.c_str();
            fe::g_cpu = jit ? "JIT" : "Interpreter";
            retro_set_environment(fe::env);
            retro_set_video_refresh(fe::video);
            retro_set_audio_sample(fe::sample);
            retro_set_audio_sample_batch(fe::batch);
            retro_set_input_poll(fe::poll);
            retro_set_input_state(fe::input);
            retro_init();
            if (!retro_load_game(nullptr))
                return 2;
            retro_run();
            retro_unload_game();
            retro_deinit();
            return 0;
        });
        if (!c.exited_ok) {
            best = -1;
            break;
        }
        if (best < 0 || c.cpu_s < best)
            best = c.cpu_s;
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec)
        std::fprintf(stderr, "bench_suite: could not remove %s: %s\n", root.c_str(), ec.message().c_str());
    return best;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--scale" && more)
            o.scale_percent = (u32)std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--only" && more)
            o.only = split(argv[++i]);
        else if (a == "--isa" && more)
            o.isa = argv[++i];
        else if (a == "--layout" && more)
            o.layout = argv[++i];
        else if (a == "--repeat" && more)
            o.repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--jobs" && more)
            o.jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--timeout" && more)
            o.timeout = (unsigned)std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--no-qemu")
            o.qemu = false;
        else if (a == "--no-interp")
            o.interp = false;
        else
            return usage();
    }
    if ((!o.isa.empty() && o.isa != "arm" && o.isa != "thumb") ||
        (o.layout != "rom" && o.layout != "ram" && o.layout != "both"))
        return usage();
    const std::string dir = KESTRUM_SUITE_DIR;
    std::vector<std::string> programs = o.only.empty() ? split(KESTRUM_SUITE_PROGRAMS) : o.only;

    bool have_qemu = o.qemu && find_in_path("qemu-arm");
    std::printf("bench_suite: %zu programs, %s, %s, %u%% of their default rounds; whole-process CPU time per run\n",
                programs.size(), o.isa.empty() ? "ARM and Thumb" : o.isa.c_str(),
                o.layout == "rom"   ? "running from the boot ROM"
                : o.layout == "ram" ? "loaded into RAM"
                                    : "from the boot ROM and loaded into RAM",
                o.scale_percent);
    if (!have_qemu)
        std::printf("bench_suite: %s: the qemu-arm columns are skipped\n",
                    o.qemu ? "qemu-arm not found (Debian package qemu-user)" : "--no-qemu");
    std::printf("%-17s %6s %8s %8s %8s %9s %12s %11s  %s\n", "build", "rounds", "qemu s", "JIT s", "interp s",
                "JIT/qemu", "interp/qemu", "JIT/interp", "check qemu/JIT/interp");

    // Every build to run, with its boot ROM set to its rounds and the
    // checksum its host build gives for them.
    std::vector<Build> builds;
    std::vector<std::string> slower, failed;
    for (const std::string &name : programs)
        for (const char *isa : {"arm", "thumb"})
            for (const char *layout : {"", ".ram"}) {
                if ((!o.isa.empty() && o.isa != isa) || (o.layout == "rom" && *layout) ||
                    (o.layout == "ram" && !*layout))
                    continue;
                Build b;
                b.name = name;
                b.isa = isa;
                b.label = name + "." + isa + layout;
                if (!read_file(dir + "/" + b.label + ".bin", b.rom) || b.rom.size() < HEADER_OFFSET + 8 ||
                    le32(b.rom.data() + HEADER_OFFSET) != HEADER_MAGIC) {
                    std::printf("%-17s cannot read its boot ROM %s/%s.bin\n", b.label.c_str(), dir.c_str(),
                                b.label.c_str());
                    failed.push_back(b.label);
                    continue;
                }
                u64 scaled = (u64)le32(b.rom.data() + HEADER_OFFSET + 4) * o.scale_percent / 100;
                b.rounds = scaled < 1 ? 1 : scaled > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)scaled;
                put_le32(b.rom.data() + HEADER_OFFSET + 4, b.rounds);
                ChildResult ref =
                    wait_child(start_exec(o.timeout, {dir + "/" + name + ".host", std::to_string(b.rounds)}));
                if (!ref.exited_ok || !parse_checksum(ref.out, &b.expect)) {
                    std::printf("%-17s its host build did not run (%s/%s.host)\n", b.label.c_str(), dir.c_str(),
                                name.c_str());
                    failed.push_back(b.label);
                    continue;
                }
                builds.push_back(std::move(b));
            }

    // The runs, in build order, up to --jobs of them at a time; a build's row
    // is printed once its runs and those of the builds before it are done.
    struct Job {
        size_t build;
        Engine engine;
    };
    std::vector<Job> queue;
    for (size_t i = 0; i < builds.size(); i++)
        for (int r = 0; r < o.repeat; r++)
            for (Engine e : {ENGINE_QEMU, ENGINE_JIT, ENGINE_INTERP}) {
                if ((e == ENGINE_QEMU && !have_qemu) || (e == ENGINE_INTERP && !o.interp))
                    continue;
                queue.push_back({i, e});
                builds[i].pending++;
            }
    std::vector<std::pair<Child, Job>> running;
    size_t next_job = 0, next_row = 0;
    Ratios arm_r, thumb_r, all_r;
    while (next_job < queue.size() || !running.empty()) {
        while (next_job < queue.size() && running.size() < (size_t)o.jobs) {
            const Job job = queue[next_job++];
            Build &b = builds[job.build];
            Child c;
            if (job.engine == ENGINE_QEMU)
                c = start_exec(o.timeout, {"qemu-arm", "-cpu", "arm926", dir + "/" + b.name + "." + b.isa + ".linux",
                                           std::to_string(b.rounds)});
            else
                c = start_child(o.timeout, [&]() { return machine_child(b.rom, job.engine == ENGINE_JIT); });
            if (c.pid < 0) {
                record(&b.result[job.engine], ChildResult{}, b.expect);
                b.pending--;
                continue;
            }
            running.push_back({c, job});
        }
        if (running.empty())
            continue;
        int status = 0;
        rusage ru{};
        pid_t pid = wait4(-1, &status, 0, &ru);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t k = 0; k < running.size(); k++) {
            if (running[k].first.pid != pid)
                continue;
            Build &b = builds[running[k].second.build];
            record(&b.result[running[k].second.engine], finish_child(running[k].first, status, ru), b.expect);
            b.pending--;
            running.erase(running.begin() + (long)k);
            break;
        }
        for (; next_row < builds.size() && builds[next_row].pending == 0; next_row++)
            print_row(builds[next_row], &arm_r, &thumb_r, &all_r, &slower, &failed);
    }
    for (; next_row < builds.size(); next_row++)
        print_row(builds[next_row], &arm_r, &thumb_r, &all_r, &slower, &failed);

    std::printf("geometric means (builds whose runs all passed):\n");
    for (const auto &[title, r] :
         {std::pair<const char *, const Ratios *>{"ARM", &arm_r}, {"Thumb", &thumb_r}, {"all", &all_r}}) {
        if (r->programs == 0 || (!r->jit_qemu.n && !r->jit_interp.n))
            continue;
        std::printf("  %-6s", title);
        if (r->jit_qemu.n)
            std::printf(" JIT/qemu %6.2f (goal <= 2.00)", r->jit_qemu.value());
        if (r->interp_qemu.n)
            std::printf("   interp/qemu %6.2f", r->interp_qemu.value());
        if (r->jit_interp.n)
            std::printf("   JIT/interp %5.2f", r->jit_interp.value());
        std::printf("   (%d builds)\n", r->programs);
    }
    if (o.interp) {
        std::printf("slower under the JIT than under the interpreter (goal: none): %zu", slower.size());
        for (const std::string &s : slower)
            std::printf(" %s", s.c_str());
        std::printf("\n");
    }

    double su_interp = startup_cost(false), su_jit = startup_cost(true);
    if (su_interp < 0 || su_jit < 0)
        std::printf("start-up: the trivial boot ROM did not run\n");
    else
        std::printf("start-up, bare machine (trivial boot ROM, one frame, whole child process CPU time): "
                    "interpreter %.1f ms, JIT %.1f ms, JIT - interpreter %+.1f ms (goal <= 50 ms)\n",
                    su_interp * 1e3, su_jit * 1e3, (su_jit - su_interp) * 1e3);
    double fe_interp = frontend_startup_cost(false), fe_jit = frontend_startup_cost(true);
    if (fe_interp < 0 || fe_jit < 0)
        std::printf("start-up: the core did not load the trivial boot ROM through its libretro entry points\n");
    else
        std::printf("start-up, libretro core (load with new save files, one retro_run, unload): "
                    "interpreter %.1f ms, JIT %.1f ms, JIT - interpreter %+.1f ms (goal <= 50 ms)\n",
                    fe_interp * 1e3, fe_jit * 1e3, (fe_jit - fe_interp) * 1e3);
    if (!failed.empty()) {
        std::printf("bench_suite: %zu runs FAILED:", failed.size());
        for (const std::string &s : failed)
            std::printf(" %s", s.c_str());
        std::printf("\n");
        return 1;
    }
    return 0;
}
