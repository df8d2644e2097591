// mkdepthmap.cpp - writes the benchmark's depth map: a sphere on a plane with
// a ring around it, as a 256-colour PCX (index = depth) and, for tools that
// read netpbm, as the same picture in a binary PGM.
//
//   mkdepthmap WIDTH HEIGHT OUT.pcx [OUT.pgm]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kPlane = 30;  // depth of the ground plane

int depth(int x, int y, int w, int h) {
  const double dx = x - w / 2.0, dy = y - h / 2.0;
  const double d = std::hypot(dx, dy), scale = std::min(w, h);
  double best = kPlane;
  const double sphere = scale * 0.3;
  if (d < sphere) best = std::max(best, kPlane + 225 * std::sqrt(1 - (d / sphere) * (d / sphere)));
  const double across = (d - scale * 0.42) / (scale * 0.05);
  if (std::fabs(across) < 1) best = std::max(best, kPlane + 140 * std::sqrt(1 - across * across));
  return std::min(255, static_cast<int>(best));
}

void put16(std::vector<unsigned char>& b, int at, int v) {
  b[at] = static_cast<unsigned char>(v & 255);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: mkdepthmap WIDTH HEIGHT OUT.pcx [OUT.pgm]\n");
    return 1;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  if (w < 12 || w > 4096 || h < 1 || h > 65535) {
    std::fprintf(stderr, "mkdepthmap: width 12 to 4096, height 1 to 65535\n");
    return 1;
  }
  std::FILE* pcx = std::fopen(argv[3], "wb");
  std::FILE* pgm = argc > 4 ? std::fopen(argv[4], "wb") : nullptr;
  if (pcx == nullptr || (argc > 4 && pgm == nullptr)) {
    std::fprintf(stderr, "mkdepthmap: cannot write the output\n");
    return 1;
  }
  std::vector<unsigned char> head(128, 0);
  head[0] = 10, head[1] = 5, head[2] = 1, head[3] = 8, head[65] = 1;
  put16(head, 8, w - 1);
  put16(head, 10, h - 1);
  put16(head, 66, w + (w & 1));
  put16(head, 68, 1);
  std::fwrite(head.data(), 1, head.size(), pcx);
  if (pgm != nullptr) std::fprintf(pgm, "P5\n%d %d\n255\n", w, h);

  std::vector<unsigned char> line(static_cast<size_t>(w + 1), 0), enc;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) line[x] = static_cast<unsigned char>(depth(x, y, w, h));
    if (pgm != nullptr) std::fwrite(line.data(), 1, static_cast<size_t>(w), pgm);
    enc.clear();
    const int stored = w + (w & 1);
    for (int x = 0; x < stored;) {
      int run = 1;
      while (x + run < stored && line[x + run] == line[x] && run < 63) ++run;
      if (run > 1 || line[x] >= 192) enc.push_back(static_cast<unsigned char>(192 + run));
      enc.push_back(line[x]);
      x += run;
    }
    std::fwrite(enc.data(), 1, enc.size(), pcx);
  }
  std::fputc(12, pcx);
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) std::fputc(i, pcx);
  }
  const bool ok = std::fclose(pcx) == 0 && (pgm == nullptr || std::fclose(pgm) == 0);
  return ok ? 0 : 1;
}
