/* Suite programs loaded into RAM, as a game loaded from disc runs: only the
   start-up stays in the ROM window at 0; it copies code, constants and data
   to RAM (after the 256-byte mailbox) and calls into them there. */
ENTRY(_start)
MEMORY {
  ROM (rx)  : ORIGIN = 0x00000000, LENGTH = 2M
  RAM (rwx) : ORIGIN = 0x10000100, LENGTH = 16M - 0x100
}
SECTIONS {
  .init : { KEEP(*(.init)) . = ALIGN(4); } > ROM
  .text : { _data_start = .; *(.text*) *(.rodata*) *(.data*) . = ALIGN(4); _data_end = .; } > RAM AT > ROM
  _data_load = LOADADDR(.text);
  .bss (NOLOAD) : { _bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); _bss_end = .; } > RAM
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
