// Temporary do-nothing engine operations until the engine lands.
#include "ge/ge.h"

// Unlike the buffer accessors, ge_settings returns the address of a zero-initialised static
// object, so it is never null. Every other operation here returns zero or null, or does nothing.
static GeRenderSettings g_settings;
GeRenderSettings* ge_settings() { return &g_settings; }
float* ge_depth_buffer() { return nullptr; }
u8* ge_alpha_buffer() { return nullptr; }
void ge_depth_ensure_ready() {}
void ge_reset_process_state() {}
double ge_float16_to_double(u16) { return 0.0; }
u16 ge_float16_from_double(double) { return 0; }
float ge_float16_to_float(u16) { return 0.0f; }
float ge_matrix_value(u16) { return 0.0f; }
float ge_half_to_float(u16) { return 0.0f; }
u32 ge_decode_argb4444(u16) { return 0; }
u16* ge_pixel_address(GeState*, s32, s32) { return nullptr; }
u32 ge_lcd_read(struct Soc*, u32) { return 0; }
void ge_lcd_write(struct Soc*, u32, u32) {}
void ge_lcd_check_done(struct Soc*) {}
void ge_lcd_port_write(GeLcdPort*, u32, u32) {}
void ge_lcd_port_check_done(GeLcdPort*) {}
void ge_run_list(GeState*, u32) {}
void ge_exec_list(GeState*, u32, u32, int) {}
void ge_set_invalidate_hook(GeInvalidateFn) {}
void ge_stop_workers() {}
// The size still reports sizeof(GeSaveBlock), so a state image keeps that many bytes for the
// engine, but save and load neither write nor read them.
u32 ge_state_size() { return sizeof(GeSaveBlock); }
void ge_save_state(u8*) {}
void ge_load_state(const u8*) {}
