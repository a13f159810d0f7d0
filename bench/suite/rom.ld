/* Suite programs as boot ROMs: code and constants execute in place from the
   ROM window at 0; the first 256 bytes of RAM are the mailbox the runner
   polls, writable data and the stack follow in RAM. */
ENTRY(_start)
MEMORY {
  ROM (rx)  : ORIGIN = 0x00000000, LENGTH = 2M
  RAM (rwx) : ORIGIN = 0x10000100, LENGTH = 16M - 0x100
}
SECTIONS {
  .text : { KEEP(*(.init)) *(.text*) *(.rodata*) . = ALIGN(4); } > ROM
  .data : { _data_start = .; *(.data*) . = ALIGN(4); _data_end = .; } > RAM AT > ROM
  _data_load = LOADADDR(.data);
  .bss (NOLOAD) : { _bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); _bss_end = .; } > RAM
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
