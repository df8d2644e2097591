// geometry.cpp - the viewing model of the stereogram.
//
// Depths run from 0 (the far plane) to 255/256 (the near plane). The image is
// taken to be 12 inches wide, so dpi = width / 12; the eyes are E pixels apart,
// 2.5 inches at that dpi. The near plane lies a third of the way (mu) from the
// far plane towards the eyes. A point of depth z is seen by the two eyes at
// two image points `separation(z)` apart; the ray from such a point towards an
// eye climbs by (12 - 2z) / E in depth per pixel, which is what the
// hidden-surface test compares its neighbours against.
//
// Every value here is exact to the bit: double arithmetic in the order written,
// truncation toward zero, and single precision where Z and the ray depth are
// stored. The build turns floating-point contraction off for the same reason.
#include "depthos.h"

namespace depthos {

float Z[256];
int16_t dpi;
int16_t E;

namespace {
constexpr double kImageInches = 12.0;  // the image is taken as 12 inches wide
constexpr double kEyeInches = 2.5;     // distance between the eyes
constexpr double mu = 1.0 / 3.0;       // depth of field: near plane at 1/3 of the way
}  // namespace

void fillz() {
  for (int i = 0; i < 256; ++i) Z[i] = static_cast<float>(i / 256.0);
}

void setdpi() {
  dpi = static_cast<int16_t>(width / kImageInches);
  E = static_cast<int16_t>(dpi * kEyeInches + 0.5);
}

int separation(float z) {
  const double a = mu * z;
  const double numerator = (1.0 - a) * E;
  const double denominator = 2.0 - a;
  return static_cast<int>(numerator / denominator + 0.5);
}

float raydepth(float z, int t) {
  const double a = 2.0 - mu * z;
  const double b = 2.0 * a * t;
  const double c = mu * E;
  return static_cast<float>(z + b / c);
}

}  // namespace depthos
