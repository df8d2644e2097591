// conversion.h - the conversion with its kernel level chosen by the caller:
// for the tests, which run every level the processor has. depthos.h's
// convert takes the best.
#pragma once

#include <cstddef>

#include "base.h"
#include "cpu/cpu.h"

namespace depthos {

Result convertat(const unsigned char (&header)[kHeaderBytes], Source& rest, Sink& sink, const Options& options,
                 Level level);
Result convertat(const unsigned char* source, std::size_t size, Sink& sink, const Options& options, Level level);

}  // namespace depthos
