// libretro entry points: not built yet (see README).
