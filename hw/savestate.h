// Save states: the whole emulated machine in one byte buffer.
//
// Layout, each part right behind the previous one:
//   StateHeader (32 bytes, eight little-endian u32 words)
//   the CPU record (Arm9Cpu) as it lies in memory
//   the machine state (Soc) as it lies in memory
//   RAM (16 MB), the system flash image (64 KB)
//   the graphics engine's block (GeSaveBlock)
//   the JIT's block (jit_state_save: which lines hold translated code and
//   which are rewritten over and over; zero without a JIT)
// The front end appends the framebuffer behind these parts.
//
// The two records are stored as their in-memory images, so a state only loads
// into a build with the same record layout: header word 7 carries a
// fingerprint of the layouts, and a state with another one is refused. Host
// pointers, the settings and log counts a load keeps from the running
// machine and the caches it rebuilds (software TLB, translation generations)
// are written as zero, so machines in the same emulated state save the same
// bytes, whatever states they loaded on the way. A load checks every
// stored field that indexes an array or divides before it changes anything,
// and refuses the state with the machine untouched when one is out of range.
//
// Each record describes all of this itself in a StateBlock
// (common/state_block.h) defined next to its code: the sound block's in
// sound/, the DSP's in zdsp/ and so on. savestate.cpp walks one list of the
// parts of the machine record.
#pragma once
#include "common/types.h"

struct Soc;
struct Arm9Cpu;

struct StateHeader {
    u32 words[8]; // "KSVS", version 1, part sizes, layout fingerprint
};

constexpr u32 STATE_HEADER_SIZE = 32;
constexpr u32 STATE_MAGIC = 0x5356534Bu; // the bytes "KSVS" read as a little-endian word
constexpr u32 STATE_VERSION = 1;

// Fingerprint of the layouts of Arm9Cpu, Soc (every field and the blocks
// embedded in it) and GeSaveBlock, from their descriptors; header word 7.
u32 soc_state_fingerprint();
// True when the descriptors' field tables still cover every field of their
// records and every block lies on a field of the machine record (a test
// checks it).
bool soc_state_tables_complete();
// The header a state of the running build carries.
StateHeader soc_state_header();

u64 soc_state_size(Soc *s);
// The size of a state saved before the JIT's block was added, which still
// loads (the JIT starts from nothing then).
u64 soc_state_size_without_jit(Soc *s);
// Fails without writing when the buffer is too small.
bool soc_state_save(Soc *s, u8 *buf, u64 size);
// Fails with the machine unchanged when the buffer is too small (but for a
// state without the JIT's block, of exactly its size), the header
// differs from the running build's, a stored field is out of range or the
// scratch copy cannot be allocated.
bool soc_state_load(Soc *s, const u8 *buf, u64 size);

// Every stored record's check (each block's StateBlock::valid) over a whole
// stored machine, its CPU record and the graphics engine's block bytes.
bool soc_stored_state_valid(const Soc *s, const Arm9Cpu *cpu, const u8 *ge_block);
