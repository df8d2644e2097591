// shown.h - names as the console shows them: a name given on the command
// line may hold any bytes, and none of them may drive the terminal.
#pragma once

#include <cstddef>
#include <string>

namespace depthos {

// The bytes of well-formed UTF-8 that begin at name[at]: 1 to 4, or 0 if
// they are not well-formed (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, or cut short).
size_t utf8length(const std::string& name, size_t at);

// A name as the console shows it: every control character (C0, DEL and
// C1) and every byte that is not part of well-formed UTF-8 as \xHH, so that
// no name can move the cursor, clear the screen, retitle the window or
// break a message's line. Other names come out as they are.
std::string shown(const std::string& name);

}  // namespace depthos
