/* Guest test programs run from the boot ROM window at address 0 and keep
   their writable data in RAM at 0x10000000. */
ENTRY(_start)
MEMORY {
  ROM (rx)  : ORIGIN = 0x00000000, LENGTH = 2M
  RAM (rwx) : ORIGIN = 0x10000000, LENGTH = 16M
}
SECTIONS {
  .text : { KEEP(*(.init)) *(.text*) *(.rodata*) . = ALIGN(4); } > ROM
  .data : { _data_start = .; *(.data*) . = ALIGN(4); _data_end = .; } > RAM AT > ROM
  _data_load = LOADADDR(.data);
  .bss (NOLOAD) : { _bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); _bss_end = .; } > RAM
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
