// The AppImage desktop entry and icon.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/desktop_entry.h"
#include "core/icon.h"
#include "support/support.h"

namespace quelt::desktop {
namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}
long MtimeNs(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtim.tv_sec * 1000000000L + st.st_mtim.tv_nsec;
}

TEST(DesktopEntry, NothingWithoutAppImageOrHome) {
  TempDir t;
  InstallDesktopEntryFor(std::nullopt, t.path());
  InstallDesktopEntryFor(std::string(""), t.path());
  InstallDesktopEntryFor(std::string("/a/Q.AppImage"), std::nullopt);
  InstallDesktopEntryFor(std::string("/a/Q.AppImage"), std::string(""));
  EXPECT_FALSE(Exists(t / ".local"));
}

TEST(DesktopEntry, FreshAccountThenSameThenMoved) {
  TempDir t;
  auto paths = DesktopEntryPathsFor(t.path());
  InstallDesktopEntryFor(std::string("/opt/my apps/Quelt.AppImage"), t.path());
  EXPECT_EQ(ReadText(paths.icon_file), AppIconPng());
  std::string want =
      "[Desktop Entry]\nType=Application\nName=Quelt\nGenericName=PostgreSQL client\n"
      "Comment=A local PostgreSQL client and workbench for your projects\n"
      "Exec=\"/opt/my apps/Quelt.AppImage\" %U\n"
      "Icon=" + t.path() + "/.local/share/icons/hicolor/256x256/apps/quelt.png\n"
      "Terminal=false\nCategories=Development;Database;\nStartupWMClass=quelt-desktop\n";
  EXPECT_EQ(ReadText(paths.entry_file), want);

  long iconT = MtimeNs(paths.icon_file), entryT = MtimeNs(paths.entry_file);
  InstallDesktopEntryFor(std::string("/opt/my apps/Quelt.AppImage"), t.path());
  EXPECT_EQ(MtimeNs(paths.entry_file), entryT);
  EXPECT_EQ(MtimeNs(paths.icon_file), iconT);

  // The user's own edit that keeps the Exec line stays.
  std::string edited = "[Desktop Entry]\nName=Mine\nExec=\"/opt/my apps/Quelt.AppImage\" %U\n";
  WriteText(paths.entry_file, edited);
  InstallDesktopEntryFor(std::string("/opt/my apps/Quelt.AppImage"), t.path());
  EXPECT_EQ(ReadText(paths.entry_file), edited);

  // A moved AppImage rewrites the entry; the icon is left alone.
  WriteText(paths.icon_file, "custom");
  InstallDesktopEntryFor(std::string("/new/Q.AppImage"), t.path());
  EXPECT_NE(ReadText(paths.entry_file).find("Exec=\"/new/Q.AppImage\" %U\n"), std::string::npos);
  EXPECT_EQ(ReadText(paths.icon_file), "custom");
  // A deleted icon comes back.
  ASSERT_EQ(unlink(paths.icon_file.c_str()), 0);
  InstallDesktopEntryFor(std::string("/new/Q.AppImage"), t.path());
  EXPECT_EQ(ReadText(paths.icon_file), AppIconPng());
}

TEST(DesktopEntry, ExecLineEscaping) {
  EXPECT_EQ(ExecLine("/a b/Q.AppImage"), "Exec=\"/a b/Q.AppImage\" %U");
  EXPECT_EQ(ExecLine("/a\"b`c$d\\e%f"), "Exec=\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\" %U");
  // A line break would start a new key: no entry is written for such a path.
  EXPECT_FALSE(ExecLine("/a\nExec=evil"));
  TempDir t;
  InstallDesktopEntryFor(std::string("/a\nb"), t.path());
  EXPECT_FALSE(Exists(DesktopEntryPathsFor(t.path()).entry_file));
}

TEST(Icon, PngStructure) {
  const std::string& png = AppIconPng();
  ASSERT_GT(png.size(), 8u + 25 + 12 + 12);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: 256 x 256, depth 8, colour type 6, no interlace.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
  EXPECT_EQ(png.substr(37, 4), "IDAT");
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  // Exactly one IDAT.
  EXPECT_EQ(png.find("IDAT", 41), std::string::npos);
  EXPECT_EQ(AppIconRgba(32).size(), 4096u);
}

}  // namespace
}  // namespace quelt::desktop
