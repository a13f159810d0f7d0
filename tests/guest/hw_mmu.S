@ MMU through CP15: the guest builds first-level tables, sets the TTB and
@ turns the MMU on; a section maps 0x20000000. A store into the table page
@ takes effect at the next access; a new TTB walks the new table.
@ RAM: +0 first read, +4 after the descriptor store, +8 after the new TTB,
@ +12 a faulting read, +16 = 1 when done.
    .arm
    .global _start
_start:
    ldr r0, =0x10004000          @ first table
    ldr r1, =0x00000C02
    str r1, [r0]                 @ ROM flat
    ldr r1, =0x10000C02
    str r1, [r0, #0x400]         @ RAM flat
    ldr r1, =0x10100C02
    str r1, [r0, #0x800]         @ 0x20000000 -> 0x10100000
    ldr r2, =0x10102344
    ldr r3, =0x600D0001
    str r3, [r2]
    ldr r2, =0x10502344
    ldr r3, =0x600D0005
    str r3, [r2]
    mcr p15, 0, r0, c2, c0, 0    @ TTB
    mrc p15, 0, r1, c1, c0, 0
    orr r1, r1, #1
    mcr p15, 0, r1, c1, c0, 0    @ MMU on

    ldr r10, =0x10000000
    ldr r4, =0x20002344
    ldr r5, [r4]
    str r5, [r10]                @ 600D0001
    ldr r1, =0x10500C02
    str r1, [r0, #0x800]         @ rewrite the descriptor in place
    ldr r5, [r4]
    str r5, [r10, #4]            @ 600D0005

    ldr r6, =0x1000C000          @ second table
    ldr r1, =0x00000C02
    str r1, [r6]
    ldr r1, =0x10000C02
    str r1, [r6, #0x400]
    ldr r1, =0x10100C02
    str r1, [r6, #0x800]
    mcr p15, 0, r6, c2, c0, 0    @ new TTB
    ldr r5, [r4]
    str r5, [r10, #8]            @ 600D0001
    ldr r7, =0x50000000
    ldr r5, [r7]
    str r5, [r10, #12]           @ 0: translation fault
    mov r1, #1
    str r1, [r10, #16]
1:  b 1b
