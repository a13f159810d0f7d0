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
