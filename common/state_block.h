// Save-state descriptor of one record: its field table, its host pointers,
// the fields a load keeps from the running machine and its validity check.
//
// Each block defines its StateBlock next to its own code; the machine's save
// state (hw/savestate.cpp) walks one list of them. The field table feeds the
// layout fingerprint of a state's header and tells the save which bytes are
// padding: a stored copy has them zeroed, so it never depends on what a
// compiler left there. Adding a field to a block's state means adding it to
// that block's own table (a test checks that every table covers its record).
#pragma once
#include <cstddef>

#include "common/types.h"

// One field: byte offset, size and alignment.
struct StateSpan {
    u32 off, size, align;
};

#define STATE_SPAN(T, m)                                                                                               \
    StateSpan { (u32) offsetof(T, m), (u32)sizeof(((T *)nullptr)->m), (u32)alignof(decltype(T::m)) }
// A field a load keeps from the running machine (its alignment is not used).
#define STATE_KEEP(T, m)                                                                                               \
    StateSpan { (u32) offsetof(T, m), (u32)sizeof(((T *)nullptr)->m), 1 }
// Offset of a host pointer.
#define STATE_HOST_PTR(T, m) ((u32)offsetof(T, m))

#define STATE_COUNT(a) ((u32)(sizeof(a) / sizeof((a)[0])))

struct StateBlock {
    const char *name;
    u32 size, align;                   // sizeof / alignof of the record
    const StateSpan *spans;            // every field in declaration order; bytes not
    u32 span_count;                    // covered are padding, zeroed in a stored copy
    const u32 *host_ptrs;              // offsets of host pointers: zeroed on save, the
    u32 host_ptr_count;                // running machine's kept on load
    const StateSpan *kept;             // other fields kept from the running machine on
    u32 kept_count;                    // load (settings, log counters, caches), zeroed on save
    bool (*valid)(const void *stored); // checks a stored copy before a load commits;
                                       // null when nothing needs checking
};

// True when the spans follow each other with nothing but alignment padding
// between them and the record ends with its last field (plus padding).
bool state_block_covers(const StateBlock *b);
