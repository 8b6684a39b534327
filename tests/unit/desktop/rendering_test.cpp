// The GPU render node probe that chooses WebKit's CPU renderer.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/rendering.h"
#include "support/support.h"

namespace quelt::desktop {
namespace {

using quelt::testing::TempDir;

TEST(Rendering, RenderNodeProbe) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created in the folder
    mode_t mode;                     // of the created files
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty folder", {}, 0600, false},
      {"card only (display, no render node)", {"card0"}, 0600, false},
      {"render node", {"card0", "renderD128"}, 0600, true},
      {"render node not writable", {"renderD128"}, 0400, geteuid() == 0},  // root opens it anyway
      {"name that only contains render", {"by-renderD128"}, 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& f : c.files) {
      quelt::testing::WriteText(t / f, "");
      ASSERT_EQ(::chmod((t / f).c_str(), c.mode), 0);
    }
    EXPECT_EQ(HasGpuRenderNode(t.path()), c.want);
  }
  TempDir t;
  EXPECT_FALSE(HasGpuRenderNode(t / "missing"));
}

}  // namespace
}  // namespace quelt::desktop
