@ A return that comes back to itself for ever, after the calls before it
@ have all returned to it: sixteen calls from the instruction before it,
@ each left by a branch. A JIT that predicts returns from its calls then
@ finds its prediction right at every turn of the loop and may never pass
@ a point where the run's time is tested; the frame must end all the same.
@ RAM +0 counts the calls. A boot ROM (its first word is a branch).
    .arm
    .global _start
_start:
    b       start
start:
    ldr     r5, =0x10000000
    mov     r4, #0
    adr     lr, warm
    b       back                @ translated once before the calls
warm:
    mov     r6, #16
    b       call
call:
    bl      count               @ the return address is back
back:
    bx      lr
count:
    add     r4, r4, #1
    str     r4, [r5]
    subs    r6, r6, #1
    bne     call
    b       back                @ lr = back: the loop
    .ltorg
