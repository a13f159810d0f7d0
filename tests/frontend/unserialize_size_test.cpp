// A state refused for its size names in the frontend's log the sizes the
// core takes and the one it was given: a user who loads a state of another
// build learns why it did nothing. A state refused for anything else, or
// taken, adds no such line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libretro.h>
#include "common/bytes.h"
#include "frontend_support.h"
#include "libretro_frontend.h"

using namespace fe_test;

TEST_F(Libretro, AStateOfNeitherSizeIsRefusedNamingTheSizes) {
    fe.variables = {{"kestrum_cpu", "Interpreter"}};
    core->start();
    ASSERT_TRUE(load());
    core->run(2);
    std::vector<u8> st(core->retro_serialize_size());
    ASSERT_TRUE(core->retro_serialize(st.data(), st.size()));

    // The sizes by the layout: the 32-byte header and the parts whose sizes
    // its words 2-6 give, then the JIT's block (16 bytes of flags and
    // counts, 128 heat and 64 hot slots of 16 bytes, 65,536 line words),
    // then the 512 x 288 XRGB8888 picture. A state saved before the JIT's
    // block was added lacks it.
    u64 parts = 32;
    for (u32 word = 2; word <= 6; word++)
        parts += le32(st.data() + 4 * word);
    const u64 jit_block = 16 + 16 * 128 + 16 * 64 + 4 * 65536, picture = 512 * 288 * 4;
    const u64 now = parts + jit_block + picture, before = parts + picture;
    ASSERT_EQ(st.size(), now);
    auto refusal = [&](u64 size) {
        return "Kestrum: save state of " + std::to_string(size) + " bytes refused: this build's states have " +
               std::to_string(now) + " bytes (" + std::to_string(before) + " from builds before the JIT's block)\n";
    };

    struct Case {
        const char *what;
        u64 size;
        bool damaged; // the magic changed
        bool size_logged;
    };
    const Case cases[] = {
        {"one byte short", now - 1, false, true},
        {"between the two layouts", before + 1, false, true},
        {"one byte short of the old layout", before - 1, false, true},
        {"the header alone", 32, false, true},
        {"empty", 0, false, true},
        {"the new layout's size, a damaged header", now, true, false},
        {"the old layout's size, a damaged header", before, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bytes(st.begin(), st.begin() + (long)c.size);
        if (c.damaged)
            bytes[0] ^= 0x20;
        fe.log.clear();
        EXPECT_FALSE(core->retro_unserialize(bytes.empty() ? st.data() : bytes.data(), bytes.size()));
        if (c.size_logged) {
            EXPECT_TRUE(has_line(fe.log, RETRO_LOG_ERROR, refusal(c.size)));
        }
        EXPECT_EQ(count_containing(fe.log, "bytes refused"), c.size_logged ? 1 : 0);
    }

    // The state itself loads and says nothing of sizes.
    fe.log.clear();
    EXPECT_TRUE(core->retro_unserialize(st.data(), st.size()));
    EXPECT_EQ(count_containing(fe.log, "refused"), 0);
    core->retro_unload_game();
    core->retro_deinit();
}
