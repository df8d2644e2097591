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

// WebAssembly with its 128-bit SIMD: the SSSE3 kernels are built through
// emscripten's SSE intrinsics, which it turns into WebAssembly's own vector
// instructions (a browser without them does not load the module at all).
#if defined(__EMSCRIPTEN__) && defined(__wasm_simd128__)
#define DEPTHOS_WASM_SIMD 1
#else
#define DEPTHOS_WASM_SIMD 0
#endif

// The cap the build sets: 0 portable, 1 SSSE3, 2 AVX2 (the default).
#ifndef DEPTHOS_ISA_CAP
#define DEPTHOS_ISA_CAP 2
#endif

// Whether the SSSE3 and the AVX2 kernels are compiled.
#if (DEPTHOS_X86 || DEPTHOS_WASM_SIMD) && DEPTHOS_ISA_CAP >= 1
#define DEPTHOS_SSSE3 1
#else
#define DEPTHOS_SSSE3 0
#endif

// The SSSE3 kernels are compiled for that instruction set alone, on x86
// (the rest of the program keeps to the processor's baseline); for
// WebAssembly the whole build has its vector instructions.
#if DEPTHOS_X86
#define DEPTHOS_TARGET_SSSE3 __attribute__((target("ssse3")))
#define DEPTHOS_TARGET_SSE2 __attribute__((target("sse2")))
#else
#define DEPTHOS_TARGET_SSSE3
#define DEPTHOS_TARGET_SSE2
#endif
#if DEPTHOS_X86 && DEPTHOS_ISA_CAP >= 2
#define DEPTHOS_AVX2 1
#else
#define DEPTHOS_AVX2 0
#endif

// An entry of a table by level that only a build with that level has.
#if DEPTHOS_SSSE3
#define DEPTHOS_IF_SSSE3(entry) entry
#else
#define DEPTHOS_IF_SSSE3(entry) nullptr
#endif
#if DEPTHOS_AVX2
#define DEPTHOS_IF_AVX2(entry) entry
#else
#define DEPTHOS_IF_AVX2(entry) nullptr
#endif

namespace depthos {

// Instruction sets, each including those before it.
enum class Level { portable, ssse3, avx2 };
constexpr int kLevels = 3;

// The best level the processor has and the build allows, asked once.
Level bestlevel();
// The levels this build and processor can run, from portable up to bestlevel().
bool runs(Level level);
const char* nameof(Level level);

// A concern's choice of its kernels: of `tables`, one for each level from
// portable up (null for a level the build leaves out, which never runs),
// the one for `level` if it runs, else the one for the best level there is.
template <class Table>
const Table& tablefor(Level level, const Table* const (&tables)[kLevels]) {
  return *tables[static_cast<int>(runs(level) ? level : bestlevel())];
}

}  // namespace depthos
