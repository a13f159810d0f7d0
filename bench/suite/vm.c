/* A small bytecode interpreter, as game scripts and embedded controllers
   use them: a stack machine with locals, a memory array, calls and
   conditional jumps, dispatched through a switch. It runs three scripts: a
   prime sieve, Collatz sequence lengths and a recursive Fibonacci. */
#include "suite.h"

#define SUITE_DEFAULT_SCALE 50

enum {
    OP_HALT,
    OP_PUSH,
    OP_POP,
    OP_DUP,
    OP_SWAP,
    OP_LOAD,
    OP_STORE,
    OP_MLOAD,
    OP_MSTORE,
    OP_ADD,
    OP_SUB,
    OP_MUL,
    OP_AND,
    OP_SHR,
    OP_LT,
    OP_EQ,
    OP_JMP,
    OP_JZ,
    OP_JNZ,
    OP_CALL,
    OP_RET,
    OP_INC,
    OP_ARG
};

#define MEM_WORDS 4096
#define STACK 256
#define FRAMES 64

static int32_t mem[MEM_WORDS];

typedef struct {
    int32_t ret_pc, base;
} Frame;

/* Runs code from pc 0 with one argument; returns the top of the stack at
   HALT. Locals live on the stack above the frame base. */
static int32_t run(const int32_t *code, int32_t arg, uint32_t *steps) {
    int32_t stack[STACK];
    Frame frames[FRAMES];
    int sp = 0, fp = 0, pc = 0;
    int32_t base = 0;
    uint32_t n = 0;
    stack[sp++] = arg;
    for (;;) {
        n++;
        int32_t op = code[pc++];
        switch (op) {
        case OP_HALT: *steps += n; return stack[sp - 1];
        case OP_PUSH: stack[sp++] = code[pc++]; break;
        case OP_POP: sp--; break;
        case OP_DUP:
            stack[sp] = stack[sp - 1];
            sp++;
            break;
        case OP_SWAP: {
            int32_t t = stack[sp - 1];
            stack[sp - 1] = stack[sp - 2];
            stack[sp - 2] = t;
            break;
        }
        case OP_LOAD: stack[sp++] = stack[base + code[pc++]]; break;
        case OP_STORE: stack[base + code[pc++]] = stack[--sp]; break;
        case OP_MLOAD: stack[sp - 1] = mem[stack[sp - 1] & (MEM_WORDS - 1)]; break;
        case OP_MSTORE: /* value, address */
            mem[stack[sp - 1] & (MEM_WORDS - 1)] = stack[sp - 2];
            sp -= 2;
            break;
        case OP_ADD:
            sp--;
            stack[sp - 1] += stack[sp];
            break;
        case OP_SUB:
            sp--;
            stack[sp - 1] -= stack[sp];
            break;
        case OP_MUL:
            sp--;
            stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] * (uint32_t)stack[sp]);
            break;
        case OP_AND:
            sp--;
            stack[sp - 1] &= stack[sp];
            break;
        case OP_SHR:
            sp--;
            stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] >> (stack[sp] & 31));
            break;
        case OP_LT:
            sp--;
            stack[sp - 1] = stack[sp - 1] < stack[sp];
            break;
        case OP_EQ:
            sp--;
            stack[sp - 1] = stack[sp - 1] == stack[sp];
            break;
        case OP_JMP: pc = code[pc]; break;
        case OP_JZ: pc = stack[--sp] == 0 ? code[pc] : pc + 1; break;
        case OP_JNZ: pc = stack[--sp] != 0 ? code[pc] : pc + 1; break;
        case OP_CALL: /* the argument is on the stack; it becomes local 0 */
            frames[fp].ret_pc = pc + 1;
            frames[fp].base = base;
            fp++;
            base = sp - 1;
            pc = code[pc];
            break;
        case OP_RET: { /* the result replaces the argument */
            int32_t v = stack[sp - 1];
            sp = base + 1;
            stack[base] = v;
            fp--;
            pc = frames[fp].ret_pc;
            base = frames[fp].base;
            break;
        }
        case OP_INC:
            stack[base + code[pc]] += code[pc + 1];
            pc += 2;
            break;
        case OP_ARG: stack[sp++] = stack[base]; break;
        default: *steps += n; return -1;
        }
    }
}

/* The scripts are laid out by builders that fill in their jump targets.
   The argument is local 0; further locals are pushed first. */
typedef struct {
    int32_t code[256];
    int n;
} Builder;

static int emit(Builder *b, int32_t v) {
    b->code[b->n] = v;
    return b->n++;
}

static void op1(Builder *b, int32_t op, int32_t arg) {
    emit(b, op);
    emit(b, arg);
}

/* Local `local` += `step`. */
static void inc(Builder *b, int32_t local, int32_t step) {
    emit(b, OP_INC);
    emit(b, local);
    emit(b, step);
}

/* Sieve of Eratosthenes below n (< the memory's size): counts the primes.
   Locals: 0 n, 1 i, 2 j, 3 count. */
static void build_sieve(Builder *b) {
    b->n = 0;
    op1(b, OP_PUSH, 0); /* local 1: i */
    op1(b, OP_PUSH, 0); /* local 2: j */
    op1(b, OP_PUSH, 0); /* local 3: count */
    op1(b, OP_PUSH, 2);
    op1(b, OP_STORE, 1);
    int clear = b->n; /* while i < n: mem[i] = 0, i++ */
    op1(b, OP_LOAD, 1);
    op1(b, OP_LOAD, 0);
    emit(b, OP_LT);
    op1(b, OP_JZ, 0);
    int clear_exit = b->n - 1;
    op1(b, OP_PUSH, 0);
    op1(b, OP_LOAD, 1);
    emit(b, OP_MSTORE);
    inc(b, 1, 1);
    op1(b, OP_JMP, clear);
    b->code[clear_exit] = b->n;
    op1(b, OP_PUSH, 2);
    op1(b, OP_STORE, 1);
    int outer = b->n; /* while i < n */
    op1(b, OP_LOAD, 1);
    op1(b, OP_LOAD, 0);
    emit(b, OP_LT);
    op1(b, OP_JZ, 0);
    int outer_exit = b->n - 1;
    op1(b, OP_LOAD, 1); /* if mem[i] == 0: a prime */
    emit(b, OP_MLOAD);
    op1(b, OP_JNZ, 0);
    int not_prime = b->n - 1;
    inc(b, 3, 1);
    op1(b, OP_LOAD, 1); /* j = i * i */
    op1(b, OP_LOAD, 1);
    emit(b, OP_MUL);
    op1(b, OP_STORE, 2);
    int inner = b->n; /* while j < n: mem[j] = 1, j += i */
    op1(b, OP_LOAD, 2);
    op1(b, OP_LOAD, 0);
    emit(b, OP_LT);
    op1(b, OP_JZ, 0);
    int inner_exit = b->n - 1;
    op1(b, OP_PUSH, 1);
    op1(b, OP_LOAD, 2);
    emit(b, OP_MSTORE);
    op1(b, OP_LOAD, 2);
    op1(b, OP_LOAD, 1);
    emit(b, OP_ADD);
    op1(b, OP_STORE, 2);
    op1(b, OP_JMP, inner);
    b->code[inner_exit] = b->n;
    b->code[not_prime] = b->n;
    inc(b, 1, 1);
    op1(b, OP_JMP, outer);
    b->code[outer_exit] = b->n;
    op1(b, OP_LOAD, 3);
    emit(b, OP_HALT);
}

/* Sum of the Collatz sequence lengths of 1..n. Locals: 0 n, 1 k, 2 x,
   3 total. */
static void build_collatz(Builder *b) {
    b->n = 0;
    op1(b, OP_PUSH, 1);
    op1(b, OP_PUSH, 0);
    op1(b, OP_PUSH, 0);
    int outer = b->n; /* while k <= n, written k < n + 1 */
    op1(b, OP_LOAD, 1);
    op1(b, OP_LOAD, 0);
    op1(b, OP_PUSH, 1);
    emit(b, OP_ADD);
    emit(b, OP_LT);
    op1(b, OP_JZ, 0);
    int outer_exit = b->n - 1;
    op1(b, OP_LOAD, 1);
    op1(b, OP_STORE, 2);
    int inner = b->n; /* while x != 1 */
    op1(b, OP_LOAD, 2);
    op1(b, OP_PUSH, 1);
    emit(b, OP_EQ);
    op1(b, OP_JNZ, 0);
    int inner_exit = b->n - 1;
    inc(b, 3, 1);
    op1(b, OP_LOAD, 2);
    op1(b, OP_PUSH, 1);
    emit(b, OP_AND);
    op1(b, OP_JZ, 0);
    int even = b->n - 1;
    op1(b, OP_LOAD, 2); /* x = 3x + 1 */
    op1(b, OP_PUSH, 3);
    emit(b, OP_MUL);
    op1(b, OP_PUSH, 1);
    emit(b, OP_ADD);
    op1(b, OP_STORE, 2);
    op1(b, OP_JMP, inner);
    b->code[even] = b->n; /* x = x >> 1 */
    op1(b, OP_LOAD, 2);
    op1(b, OP_PUSH, 1);
    emit(b, OP_SHR);
    op1(b, OP_STORE, 2);
    op1(b, OP_JMP, inner);
    b->code[inner_exit] = b->n;
    inc(b, 1, 1);
    op1(b, OP_JMP, outer);
    b->code[outer_exit] = b->n;
    op1(b, OP_LOAD, 3);
    emit(b, OP_HALT);
}

/* fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), recursive through CALL. */
static void build_fib(Builder *b) {
    b->n = 0;
    op1(b, OP_CALL, 4);
    emit(b, OP_HALT);
    emit(b, OP_HALT);
    /* 4: fib */
    emit(b, OP_ARG);
    op1(b, OP_PUSH, 2);
    emit(b, OP_LT);
    op1(b, OP_JZ, 0);
    int recurse = b->n - 1;
    emit(b, OP_ARG);
    emit(b, OP_RET);
    b->code[recurse] = b->n;
    emit(b, OP_ARG);
    op1(b, OP_PUSH, 1);
    emit(b, OP_SUB);
    op1(b, OP_CALL, 4);
    emit(b, OP_ARG);
    op1(b, OP_PUSH, 2);
    emit(b, OP_SUB);
    op1(b, OP_CALL, 4);
    emit(b, OP_ADD);
    emit(b, OP_RET);
}

uint32_t suite_run(uint32_t scale) {
    static Builder sieve, collatz, fib;
    build_sieve(&sieve);
    build_collatz(&collatz);
    build_fib(&fib);
    uint32_t steps = 0, h = 0;
    /* Known answers: 168 primes below 1000, fib(15) = 610, and the Collatz
       lengths (steps to reach 1) of 1..10 sum to 0+1+7+2+5+8+16+3+19+6. */
    int ok =
        run(sieve.code, 1000, &steps) == 168 && run(fib.code, 15, &steps) == 610 && run(collatz.code, 10, &steps) == 67;
    for (uint32_t r = 0; r < scale; r++) {
        h = suite_mix(h, (uint32_t)run(sieve.code, 3000 + (int32_t)(r % 1000), &steps));
        h = suite_mix(h, (uint32_t)run(collatz.code, 300 + (int32_t)(r % 50), &steps));
        h = suite_mix(h, (uint32_t)run(fib.code, 14 + (int32_t)(r % 3), &steps));
    }
    h = suite_mix(h, steps);
    return SUITE_CHECK(h, ok);
}
