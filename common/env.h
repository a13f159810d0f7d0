// Environment variables of the core.
//
// Every diagnostic and tuning variable goes through here. A variable is read
// at one of a few rhythms: at every use (env_get), or once per process at its
// first use (env_get_once), whose answer is kept until env_reset_cache drops
// every kept answer (tests do that after they change the environment).
#pragma once
#include "common/types.h"

// The value of the variable now, or null when it is not set.
const char *env_get(const char *name);

// The value the variable had at its first use in this process (or since the
// last env_reset_cache), or null when it was not set then.
const char *env_get_once(const char *name);

// True when the variable is set (at every use / once per process).
bool env_is_set(const char *name);
bool env_is_set_once(const char *name);

// Forget every value kept by env_get_once, so the next use reads again.
void env_reset_cache();

// Number of times the cache has been reset: modules that keep a parsed form of
// a once-per-process variable compare it to know when to parse again.
u32 env_cache_epoch();
