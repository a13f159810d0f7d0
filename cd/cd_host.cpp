// Not built yet: the CD interface reads 0, ignores writes and delivers no
// sector. The log flag is kept for the frame loop.
#include "cd/cd_host.h"

static bool g_cd_log;

u32 cd_reg_read(Soc *, u32) { return 0; }
void cd_reg_write(Soc *, u32, u32) {}
void cd_tick(Soc *) {}
void cd_set_log_flag(bool on) { g_cd_log = on; }
bool cd_log_flag() { return g_cd_log; }
