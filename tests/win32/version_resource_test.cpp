// The DLL's version resource read back as Windows programs read it
// (GetFileVersionInfo): the build's version in the fixed part and in the
// strings, and the product's name and description.
//   version_resource_test DLL VERSION DESCRIPTION
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const std::string &why) {
  std::fprintf(stderr, "version resource: %s\n", why.c_str());
  return 1;
}

// Looks a string up in the table for US English (0409) and the Unicode code page (04B0).
// VerQueryValueA hands back a pointer into block, so the text is copied out. A missing string
// becomes "(none)", which then fails the comparison in main and shows up in its message.
std::string Value(std::vector<char> &block, const char *name) {
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
  char *text = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void **>(&text), &length) || text == nullptr)
    return "(none)";
  // The length of a string value counts its terminating null: "1.2.3" comes back as 6 and 5
  // characters are kept. The test for zero keeps the unsigned subtraction from wrapping round.
  return std::string(text, length > 0 ? length - 1 : 0);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) return Fail("usage: version_resource_test DLL VERSION DESCRIPTION");
  const char *dll = argv[1];
  const std::string version = argv[2];
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
  if (size == 0) return Fail(std::string("no version resource in ") + dll);
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(dll, 0, size, block.data())) return Fail("GetFileVersionInfo failed");

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT fixedLength = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&fixed), &fixedLength) || fixed == nullptr)
    return Fail("no fixed file info");
  char numbers[64];
  // Each 32-bit half packs two numbers, high word first: MS 0x00010002 and LS 0x00030000 give
  // "1.2.3". The low word of LS, the fourth number, is left out of the text.
  std::snprintf(numbers, sizeof numbers, "%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)));
  if (numbers != version) return Fail(std::string("file version ") + numbers + ", not " + version);
  // Compares the packed halves, so the fourth number has to agree here too.
  if (fixed->dwProductVersionMS != fixed->dwFileVersionMS || fixed->dwProductVersionLS != fixed->dwFileVersionLS)
    return Fail("product version differs from the file version");
  if (fixed->dwFileType != VFT_DLL) return Fail("file type is not a DLL");

  const struct {
    const char *name;
    std::string want;
  } strings[] = {{"FileVersion", version}, {"ProductVersion", version}, {"ProductName", "PelkUSB"},
                 {"FileDescription", argv[3]}, {"OriginalFilename", "PelkUSB.dll"}};
  for (const auto &s : strings) {
    const std::string got = Value(block, s.name);
    if (got != s.want) return Fail(std::string(s.name) + " is \"" + got + "\", not \"" + s.want + "\"");
  }
  std::printf("version resource: %s %s\n", dll, version.c_str());
  return 0;
}
