@ Start-up for C guest programs: stack at the top of RAM, .data copied from
@ the ROM image, .bss cleared, then main(); its return value lands in r0 and
@ the program parks in a loop the host can recognise.
    .section .init, "ax"
    .arm
    .global _start
_start:
    ldr sp, =0x10FFF000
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
    bl main
    .global guest_exit
guest_exit:
    b guest_exit
