// Shows whether the message box font of the wine prefix it runs in draws Chinese: each character
// of the start-up failure line is drawn alone with that font into a bitmap. A font without the
// characters draws every one of them as the same empty box, so two different characters that
// come out the same pixels mean boxes. Exits 0 when all of them differ, 1 otherwise.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int width = 64;
constexpr int height = 64;

// The pixels of one character drawn black on white with the message box's font.
std::vector<std::uint32_t> draw(HDC dc, void* bits, wchar_t c) {
  std::memset(bits, 0xff, width * height * 4);
  TextOutW(dc, 4, 4, &c, 1);
  GdiFlush();
  const auto* pixels = static_cast<const std::uint32_t*>(bits);
  return std::vector<std::uint32_t>(pixels, pixels + width * height);
}

}  // namespace

int main() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    std::printf("no message font: %lu\n", GetLastError());
    return 2;
  }
  metrics.lfMessageFont.lfHeight = -32;  // big enough that different glyphs differ
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HFONT font = CreateFontIndirectW(&metrics.lfMessageFont);
  if (dc == nullptr || bitmap == nullptr || font == nullptr) {
    std::printf("no bitmap or font to draw with: %lu\n", GetLastError());
    return 2;
  }
  SelectObject(dc, bitmap);
  SelectObject(dc, font);

  const std::wstring line = L"启动失败，请检查目录权限与默认浏览器";
  std::map<std::vector<std::uint32_t>, wchar_t> seen;
  int same = 0;
  for (wchar_t c : line) {
    auto [at, fresh] = seen.emplace(draw(dc, bits, c), c);
    if (!fresh && at->second != c) {
      std::printf("U+%04X draws the same pixels as U+%04X\n", static_cast<unsigned>(c),
                  static_cast<unsigned>(at->second));
      ++same;
    }
  }
  std::printf("message font %ls: %d of %zu characters drawn like another\n",
              metrics.lfMessageFont.lfFaceName, same, line.size());
  DeleteObject(font);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return same == 0 ? 0 : 1;
}
