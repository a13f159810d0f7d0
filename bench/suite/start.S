@ Start-up of the suite programs, in ARM state whatever the programs' own
@ instruction set. Built two ways:
@ - boot ROM (default): exception vectors at 0, a small header the runner can
@   patch (magic, then the scale), VFP switched on, .data copied from the ROM
@   (with rom.ld; with ram.ld code and constants too), .bss cleared, stack at
@   the top of RAM, then suite_rom_main();
@ - Linux user program (SUITE_LINUX): _start takes argc/argv from the stack
@   the kernel built and calls suite_linux_main(); sys_write and sys_exit are
@   raw EABI system calls.
    .section .init, "ax"
    .fpu vfp
    .arm
    .global _start
    .type _start, %function
#ifndef SUITE_LINUX
_start:
    b reset
    b .             @ undefined instruction
    b .             @ software interrupt
    b .             @ prefetch abort
    b .             @ data abort
    b .             @ reserved
    b .             @ IRQ
    b .             @ FIQ
    .global suite_header
    .type suite_header, %object
suite_header:
    .word 0x53554954        @ "TIUS": marks the header for the runner
    .word SUITE_DEFAULT_SCALE
reset:
    mov r0, #0x40000000     @ FPEXC.EN: the VFP is off after reset
    fmxr fpexc, r0
    ldr sp, =0x11000000
    ldr r0, =_data_load
    ldr r1, =_data_start
    ldr r2, =_data_end
1:  cmp r1, r2
    ldrlo r3, [r0], #4
    strlo r3, [r1], #4
    blo 1b
    ldr r1, =_bss_start
    ldr r2, =_bss_end
    mov r3, #0
2:  cmp r1, r2
    strlo r3, [r1], #4
    blo 2b
    ldr r0, =suite_rom_main @ in RAM in the loaded layout: beyond a BL's reach
    blx r0
    .global suite_park
    .type suite_park, %function
suite_park:
    b suite_park
#else
_start:
    ldr r0, [sp]            @ argc
    add r1, sp, #4          @ argv
    bic sp, sp, #7
    bl suite_linux_main
    b .
    .text
    .arm
    .global sys_write
    .type sys_write, %function
sys_write:
    push {r7, lr}
    mov r7, #4
    svc #0
    pop {r7, pc}
    .global sys_exit
    .type sys_exit, %function
sys_exit:
    mov r7, #248            @ exit_group
    svc #0
    b .
#endif
