.syntax unified
.arm
ldr r0, [r1]
 ldr r15,[r1]
 str pc,[r1]
 stmia r0,{r1,pc}
 movs pc, lr
 msr spsr_fc, r0
 mrs r0, spsr
 smlabb r0,r1,r2,r3
 smlatt r0,r1,r2,r3
 smulwb r0,r1,r2
 smlawt r0,r1,r2,r3
 smlalbt r0,r1,r2,r3
 smultb r0,r1,r2
 qdadd r0,r1,r2
 umull r0,r1,r2,r3
 smlals r0,r1,r2,r3
 swp r0,r1,[r2]
 swpb r0,r1,[r2]
 ldrd r2,[r1],#8
 strd r2,[r1,#-8]!
 ldrsh r0,[r1,#2]
 ldrsb r0,[r1,r2]
 strh r0,[r1],-r2
 ldrh r1,[r1,#2]!
 ldr r1,[r1,#4]!
 ldr r0,[r1],#4
 ldrb r0,[r1,-r2,lsl #2]
 ldr r0,[r1,r2,rrx]
 blx 0x100
 bl 0x100
 bx r0
 blx r0
 mcr p15,0,r0,c2,c0,0
 ldmia r0!,{r0,r1}
 stmdb sp!,{r0-r3}
 ldmib r0,{r1,r2}
 ldmda r0!,{r1,r2}
 movs r0, r1, lsl r2
 add r0, pc, r1, lsl r2
 mov r0, r1, ror #0
 adcs r0,r1,r2
 rscs r0,r1,r2
 sbcs r0,r1,r2
 teq r1,r2
 cmn r1,r2
 bics r0,r1,#0xff000000
 mvns r0,r1
 stmia r0,{r13,r14}^
 ldmia r0,{r13,r14}^
 stmia r0!,{r8-r9}^
 ldmia r1!, {r0, pc}^
