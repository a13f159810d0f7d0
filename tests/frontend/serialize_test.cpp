// Save states through the libretro entry points, as netplay uses them: two
// copies of the core (two players), one of which joins by loading the
// other's state, give the same bytes from then on at every frame, on the
// interpreter and on the JIT, with a guest that runs with the MMU on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <libretro.h>
#include "frontend_support.h"
#include "libretro_frontend.h"

using namespace fe_test;

namespace {

std::vector<u8> serialize(Core &core) {
    std::vector<u8> st(core.retro_serialize_size());
    EXPECT_FALSE(st.empty());
    EXPECT_TRUE(core.retro_serialize(st.data(), st.size()));
    return st;
}

// Offset of the first byte where two states differ, or -1.
long long first_difference(const std::vector<u8> &a, const std::vector<u8> &b) {
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return (long long)i;
    return -1;
}

using SerializeNetplay = Libretro;

} // namespace

TEST_F(SerializeNetplay, APlayerWhoJoinedByALoadStaysInStep) {
    std::vector<u8> rom = read_file(std::string(KESTRUM_GUEST_DIR) + "/state_mmu.bin");
    ASSERT_FALSE(rom.empty());
    ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", rom));
    for (const char *cpu : {"Interpreter", "JIT"}) {
        SCOPED_TRACE(cpu);
        fe.variables = {{"kestrum_cpu", cpu}};
        // Copies of their own: each player is a process of its own.
        TempDir host_dir, client_dir;
        Core host(host_dir.path), client(client_dir.path);
        ASSERT_NE(host.handle, nullptr);
        ASSERT_NE(client.handle, nullptr);
        host.start();
        ASSERT_TRUE(host.retro_load_game(nullptr));
        client.start();
        ASSERT_TRUE(client.retro_load_game(nullptr));
        // The client ran on its own for a while before it joins.
        host.run(4);
        client.run(7);
        std::vector<u8> join = serialize(host);
        ASSERT_TRUE(client.retro_unserialize(join.data(), join.size()));
        EXPECT_EQ(first_difference(serialize(client), join), -1) << "right after the join";
        for (int frame = 1; frame <= 6; frame++) {
            host.run(1);
            client.run(1);
            ASSERT_EQ(first_difference(serialize(host), serialize(client)), -1)
                << "frame " << frame << " after the join";
        }
        host.retro_deinit();
        client.retro_deinit();
    }
}

// The two CPUs take interrupts at different points, so netplay between a
// peer on the JIT and one on the interpreter fails every check. A core that
// loads a state saved on the other CPU says so in the frontend's log, as a
// warning, once a loaded game (the state is loaded three times here, as a
// session failing its checks does), and again in the next game; a state of
// its own CPU says nothing. A JIT core that loaded the interpreter's state
// and saves before it runs a frame holds nothing translated: its state is
// still the JIT's.
TEST_F(SerializeNetplay, AStateSavedOnTheOtherCpuIsNamedOnceAGame) {
    std::vector<u8> rom = read_file(std::string(KESTRUM_GUEST_DIR) + "/state_mmu.bin");
    ASSERT_FALSE(rom.empty());
    ASSERT_TRUE(write_file(sys / "kestrum/70004.bin", rom));
    TempDir jit_dir, interp_dir;
    Core jit(jit_dir.path), interp(interp_dir.path);
    ASSERT_NE(jit.handle, nullptr);
    ASSERT_NE(interp.handle, nullptr);
    auto load_game = [&](Core &core, const char *cpu) {
        fe.variables = {{"kestrum_cpu", cpu}};
        ASSERT_TRUE(core.retro_load_game(nullptr));
        core.run(3);
    };
    jit.start();
    interp.start();
    const int jit_lines = count_containing(fe.log, "CPU: dynarmic");
    load_game(jit, "JIT");
    ASSERT_EQ(count_containing(fe.log, "CPU: dynarmic"), jit_lines + 1) << "the JIT runs";
    load_game(interp, "Interpreter");
    const std::vector<u8> on_jit = serialize(jit), on_interp = serialize(interp);
    ASSERT_TRUE(jit.retro_unserialize(on_interp.data(), on_interp.size()));
    const std::vector<u8> on_jit_unrun = serialize(jit);
    load_game(jit, "JIT");

    const std::string jit_to_interp =
        "Kestrum: this save state was saved on the JIT and runs on the interpreter here; it goes on otherwise than "
        "it would there (netplay needs the same kestrum_cpu on every peer)\n";
    const std::string interp_to_jit =
        "Kestrum: this save state was saved on the interpreter and runs on the JIT here; it goes on otherwise than "
        "it would there (netplay needs the same kestrum_cpu on every peer)\n";
    struct Case {
        const char *what;
        const std::vector<u8> &state;
        bool into_jit;
        std::string said; // empty: nothing
    };
    const Case cases[] = {
        {"the JIT's state into the interpreter", on_jit, false, jit_to_interp},
        {"the interpreter's state into the JIT", on_interp, true, interp_to_jit},
        {"the JIT's state into the JIT", on_jit, true, ""},
        {"the interpreter's state into the interpreter", on_interp, false, ""},
        {"the JIT's state before a frame into the interpreter", on_jit_unrun, false, jit_to_interp},
        {"the JIT's state before a frame into the JIT", on_jit_unrun, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Core &core = c.into_jit ? jit : interp;
        load_game(core, c.into_jit ? "JIT" : "Interpreter"); // a new game
        fe.log.clear();
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(core.retro_unserialize(c.state.data(), c.state.size()));
            core.run(1);
        }
        std::vector<std::string> warned;
        for (const LogLine &l : fe.log)
            if (l.level == RETRO_LOG_WARN)
                warned.push_back(l.text);
        EXPECT_EQ(warned, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said});
    }
    jit.retro_deinit();
    interp.retro_deinit();
}
