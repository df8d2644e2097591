// win32.h - what the Windows platform files share: handles, the system's
// reasons for failures, and the interrupt flag the console's control
// handler raises.
//
// The files: system.cpp (interrupts, the console, plain file calls, threads
// and memory), destination.cpp (the destination).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace depthos::os {

inline HANDLE handleof(File f) { return reinterpret_cast<HANDLE>(f); }
inline File fileof(HANDLE h) { return reinterpret_cast<File>(h); }

// The system's own text for an error, without its closing full stop.
std::string reason(DWORD error);
// The reason for a failure, and the result that reports it: false.
bool failed(DWORD error, std::string& why);

// Whether the console's control handler has raised the interrupt flag.
bool interruptedflag();
// Set once an interrupted run has cleaned up, for the control handler of a
// console being closed to wait for.
extern HANDLE cleanedup;

}  // namespace depthos::os
