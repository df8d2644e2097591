// drawvesk.h - the whole stereogram, line by line from top to bottom.
#pragma once

#include "stereo/stereogram.h"

namespace depthos {

// Reads, links, colours, encodes and writes every line, reporting each
// line's progress and the end; throws Stop.
void DrawVesk(Stereogram& p);

}  // namespace depthos
