// Reads the resources of the built MorvikaUpdater.exe back through the Windows API: version
// information, application manifest and icon group, and checks that the file is a windowed,
// self-contained program. Arguments: the executable and the manifest source it must embed.
#include <windows.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

std::string g_exe;
std::string g_manifest;

// Build-machine paths arrive as Unix paths; wine shows the root as drive Z:.
std::string windows_path(std::string p) {
  if (p.starts_with('/')) p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Widens byte by byte with no UTF-8 decoding, so each char becomes one wchar_t of the same value.
std::wstring wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

// Binary mode keeps CR LF pairs as they are, so the comparison with the embedded manifest is
// exact. A file that cannot be read yields an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies at most chars UTF-16 units and stops at the first null, truncating each unit to a char. A
// length from VerQueryValueW that counts the terminator therefore adds nothing to the result.
std::string narrow(const wchar_t* w, UINT chars) {
  std::string out;
  for (UINT i = 0; i < chars && w[i]; ++i)
    out.push_back(static_cast<char>(w[i]));
  return out;
}

class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both flags map the file for its resources only, so none of its code runs and its imports are
    // not resolved. The ASSERT in SetUp ends the test when loading fails.
    module_ = ::LoadLibraryExW(wide(g_exe).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load " << g_exe << ": " << ::GetLastError();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }

  // Returns the raw bytes of one resource, or an empty string when it is missing or cannot be
  // locked. The tests treat empty as absent. Name and type may be integer ids from
  // MAKEINTRESOURCEW or strings.
  std::string resource(LPCWSTR name, LPCWSTR type) {
    HRSRC r = ::FindResourceW(module_, name, type);
    if (!r) return "";
    HGLOBAL g = ::LoadResource(module_, r);
    const char* p = static_cast<const char*>(::LockResource(g));
    return p ? std::string(p, ::SizeofResource(module_, r)) : "";
  }

  HMODULE module_ = nullptr;
};

TEST_F(Resources, VersionInformation) {
  const std::wstring exe = wide(g_exe);
  DWORD handle = 0;
  // This test reads the file through the version API by path and does not use module_.
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00020000u);  // 2.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00020000u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &len));
  // Four bytes are exactly one pair of WORDs (language, code page), so the file carries a single
  // translation.
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 0x04B0);

  const std::pair<const char*, const char*> strings[] = {
      {"CompanyName", MORVIKA_WANT_PRODUCT},
      {"FileDescription", MORVIKA_WANT_UPDATER},
      {"FileVersion", "1.0.2"},
      {"InternalName", MORVIKA_WANT_STEM},
      {"OriginalFilename", MORVIKA_WANT_PROGRAM},
      {"ProductName", MORVIKA_WANT_UPDATER},
      {"ProductVersion", "1.0.2"},
  };
  for (const auto& [key, want] : strings) {
    wchar_t* value = nullptr;
    // The block name is that translation pair as eight hex digits, language then code page: 0x0409
    // and 0x04B0 give "040904B0".
    const std::wstring query = L"\\StringFileInfo\\040904B0\\" + wide(key);
    ASSERT_TRUE(
        ::VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &len))
        << key;
    EXPECT_EQ(narrow(value, len), want) << key;
  }
  // Only the product name must appear here, so the text around it may vary.
  wchar_t* copyright = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\LegalCopyright",
                               reinterpret_cast<void**>(&copyright), &len));
  EXPECT_THAT(narrow(copyright, len), ::testing::HasSubstr(MORVIKA_WANT_PRODUCT));
}

TEST_F(Resources, ManifestIsTheOneOfTheSources) {
  // Type 24 is RT_MANIFEST; id 1 is the manifest of an executable.
  const std::string embedded = resource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_FALSE(embedded.empty()) << "no RT_MANIFEST 1";
  // This is byte-for-byte equality with the source file. The substring checks below then pin down
  // what that source must contain.
  EXPECT_EQ(embedded, read_all(g_manifest));
  for (const char* part : {
           R"(version="1.0.2.0" processorArchitecture="*"/>)",
           "<description>" MORVIKA_WANT_UPDATER "</description>",
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
           ">true</dpiAware>",
           ">permonitorv2,system</dpiAwareness>",
           ">true</longPathAware>",
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
       }) {
    EXPECT_THAT(embedded, ::testing::HasSubstr(part));
  }
}

#pragma pack(push, 2)
// Mirrors one entry of an icon group resource. Packing to 2 makes it 14 bytes, with id right after
// the DWORD and no padding.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(Resources, IconGroupOfSixPngImages) {
  const std::string group = resource(L"APP", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u) << "no icon group APP";
  WORD count = 0;
  // The count is the third WORD of the 6-byte group header. memcpy avoids an unaligned read from
  // the string's bytes.
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(count, 6);
  // With six entries the group must be exactly 6 + 6 * 14 = 90 bytes, with no trailing data.
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupEntry));
  // These are the expected edges in the group's own order, largest first.
  const unsigned sizes[] = {256, 128, 64, 48, 32, 16};
  for (unsigned i = 0; i < count; ++i) {
    GroupEntry e;
    std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
    SCOPED_TRACE(sizes[i]);
    // A width byte cannot hold 256, so the entry stores 0 for it.
    EXPECT_EQ(e.width == 0 ? 256u : e.width, sizes[i]);
    EXPECT_EQ(e.bit_count, 32);
    const std::string image = resource(MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3));  // RT_ICON
    // Each entry names an RT_ICON by id, and that image's size must equal the entry's byte count.
    ASSERT_EQ(image.size(), e.bytes);
    // 26 bytes reach the last field read below: after the 8-byte signature come the chunk length
    // and type (8 bytes), then width at 16, height at 20, bit depth at 24 and colour type at 25.
    ASSERT_GE(image.size(), 26u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // PNG stores its integers big-endian, so the bytes are assembled most significant first.
    const auto be32 = [&](std::size_t at) {
      const auto* b = reinterpret_cast<const unsigned char*>(image.data() + at);
      return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 |
             b[3];
    };
    EXPECT_EQ(be32(16), sizes[i]);  // IHDR width
    EXPECT_EQ(be32(20), sizes[i]);  // IHDR height
    EXPECT_EQ(image[24], 8);        // bits per channel
    EXPECT_EQ(image[25], 6);        // RGBA: 32 bits per pixel
  }
}

// The names of the DLLs the executable imports, read from its import directory.
std::vector<std::string> imported_dlls(const std::string& bytes, const IMAGE_NT_HEADERS64& nt,
                                       std::size_t nt_at) {
  // The section table follows the optional header. Its size is taken from the file header rather
  // than sizeof, and the table is located relative to the NT headers' file offset.
  const auto* sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      bytes.data() + nt_at + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
      nt.FileHeader.SizeOfOptionalHeader);
  // Maps a relative virtual address to a file offset through the section whose raw data covers it.
  // Returns 0 when no section does, which callers read as absent.
  const auto file_offset = [&](DWORD rva) -> std::size_t {
    for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      const auto& s = sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return 0;
  };
  std::vector<std::string> out;
  const auto& dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::size_t at = file_offset(dir.VirtualAddress);
  // No section holds the import directory, so the result is an empty list.
  if (at == 0) return out;
  // Import descriptors form an array that ends with one whose Name is 0.
  for (;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR d;
    std::memcpy(&d, bytes.data() + at, sizeof d);
    if (d.Name == 0) break;
    // Name is the relative address of a null-terminated string, read straight out of the file
    // bytes.
    out.emplace_back(bytes.c_str() + file_offset(d.Name));
  }
  return out;
}

TEST(Executable, WindowedAndSelfContained) {
  const std::string bytes = read_all(g_exe);
  ASSERT_GT(bytes.size(), 0x200u);
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes.data(), sizeof dos);
  ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
  IMAGE_NT_HEADERS64 nt;
  // e_lfanew is the file offset of the NT headers. They are read as the 64-bit form, and the AMD64
  // machine check below confirms that reading.
  std::memcpy(&nt, bytes.data() + dos.e_lfanew, sizeof nt);
  ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  // Statically linked: only the system's own DLLs, no MinGW runtime or library DLLs beside it.
  const auto dlls = imported_dlls(bytes, nt, static_cast<std::size_t>(dos.e_lfanew));
  // StrCaseEq is used because the case of DLL names in an import table varies.
  EXPECT_THAT(dlls, ::testing::Contains(::testing::StrCaseEq("KERNEL32.dll")));
  for (const std::string& dll : dlls) {
    std::string lower = dll;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name is lowercased first, so names starting with "lib" or "zlib" are caught in any case.
    EXPECT_FALSE(lower.starts_with("lib") || lower.starts_with("zlib")) << dll;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: windows_resources_tests EXE MANIFEST\n");
    // Exit code 2 when the arguments are missing, before any test runs.
    return 2;
  }
  g_exe = windows_path(argv[1]);
  g_manifest = windows_path(argv[2]);
  return RUN_ALL_TESTS();
}
