// cpu.h - the instruction sets the converter's kernels may use, and the one
// place that asks the processor which of them it has.
//
// Every kernel has a portable version, which runs on any processor; on x86
// some have a version that takes sixteen bytes at a time with SSSE3 and one
// that takes 32 with AVX2. They give the same results to the byte. The build
// may cap the instruction set (cmake -DDEPTHOS_ISA=portable or ssse3): the
// code above the cap is then not compiled at all, so it can never run.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DEPTHOS_X86 1
#else
#define DEPTHOS_X86 0
#endif

// The cap the build sets: 0 portable, 1 SSSE3, 2 AVX2 (the default).
#ifndef DEPTHOS_ISA_CAP
#define DEPTHOS_ISA_CAP 2
#endif

// Whether the SSSE3 and the AVX2 kernels are compiled.
#if DEPTHOS_X86 && DEPTHOS_ISA_CAP >= 1
#define DEPTHOS_SSSE3 1
#else
#define DEPTHOS_SSSE3 0
#endif
#if DEPTHOS_X86 && DEPTHOS_ISA_CAP >= 2
#define DEPTHOS_AVX2 1
#else
#define DEPTHOS_AVX2 0
#endif

namespace depthos {

// Instruction sets, each including those before it.
enum class Level { portable, ssse3, avx2 };

// The best level the processor has and the build allows, asked once.
Level bestlevel();
// The levels this build and processor can run, from portable up to bestlevel().
bool runs(Level level);
const char* nameof(Level level);

}  // namespace depthos
