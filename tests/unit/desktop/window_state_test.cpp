// windows.json: loading, the saved layout, merging, and the placement and
// event rules.
#include <gtest/gtest.h>

#include "core/window_state.h"
#include "support/support.h"

namespace quelt::desktop {
namespace {

using quelt::testing::ReadText;
using quelt::testing::TempDir;
using quelt::testing::WriteText;

std::optional<WindowGeometry> Entry(const std::string& members) {
  return ParseWindowState(R"({"/ws": {)" + members + "}}", "/ws");
}

TEST(WindowStateLoad, EntryValues) {
  EXPECT_EQ(Entry(R"("x": 10, "y": -20, "w": 1200, "h": 800, "maximized": true)"),
            (WindowGeometry{10, -20, 1200, 800, true}));
  // maximized: only the value true counts.
  for (const char* m : {"", R"(, "maximized": null)", R"(, "maximized": "true")", R"(, "maximized": 1)"})
    EXPECT_EQ(Entry(std::string(R"("x": 1, "y": 2, "w": 3, "h": 4)") + m), (WindowGeometry{1, 2, 3, 4, false}))
        << m;
  // Unusable values give no geometry at all.
  for (const char* bad : {R"("x": 100.0, "y": 0, "w": 1, "h": 1, "maximized": true)",
                          R"("x": 0, "y": 0, "w": -1, "h": 1)", R"("x": 0, "y": 0, "w": 1)",
                          R"("x": 1e2, "y": 0, "w": 1, "h": 1)", R"("x": 0, "y": 0, "w": 1, "h": 2.5)",
                          R"("x": "0", "y": 0, "w": 1, "h": 1)",
                          R"("x": 9223372036854775808, "y": 0, "w": 1, "h": 1)",
                          R"("x": 0, "y": 0, "w": 18446744073709551616, "h": 1)"})
    EXPECT_FALSE(Entry(bad)) << bad;
  // Narrowing keeps the low 32 bits.
  EXPECT_EQ(Entry(R"("x": 4294967297, "y": -4294967297, "w": 4294967296, "h": 4294967301)"),
            (WindowGeometry{1, -1, 0, 5, false}));
}

TEST(WindowStateLoad, FileAndKeyLookup) {
  TempDir t;
  EXPECT_FALSE(LoadWindowState(t / "missing.json", "/ws"));
  WriteText(t / "w.json", R"({"/ws/": {"x":1,"y":1,"w":1,"h":1}, "/ws": [1]})");
  EXPECT_FALSE(LoadWindowState(t / "w.json", "/ws"));  // not an object
  EXPECT_TRUE(LoadWindowState(t / "w.json", "/ws/"));  // byte for byte
  WriteText(t / "a.json", "[1,2]");
  EXPECT_FALSE(LoadWindowState(t / "a.json", "/ws"));
  WriteText(t / "b.json", "not json");
  EXPECT_FALSE(LoadWindowState(t / "b.json", "/ws"));
}

TEST(WindowStateSave, ExactLayoutOfOneEntry) {
  TempDir t;
  WindowStateStore store(t / "data/sub/windows.json", "/home/u/proj");
  SaveWindowState(store);  // absent record: nothing is written
  EXPECT_FALSE(LoadWindowState(store.FilePath(), "/home/u/proj"));
  store.SetGeometry({10, 20, 1200, 800, false});
  SaveWindowState(store);
  EXPECT_EQ(ReadText(store.FilePath()),
            "{\n"
            "  \"/home/u/proj\": {\n"
            "    \"h\": 800,\n"
            "    \"maximized\": false,\n"
            "    \"w\": 1200,\n"
            "    \"x\": 10,\n"
            "    \"y\": 20\n"
            "  }\n"
            "}");
  EXPECT_EQ(LoadWindowState(store.FilePath(), "/home/u/proj"), (WindowGeometry{10, 20, 1200, 800, false}));
}

TEST(WindowStateSave, MergeKeepsOthersAndReplacesOwnEntryWhole) {
  std::string old = R"({"/b": {"zz": [1, {"k": 2, "a": {}}], "x": -5, "ok": true},
                        "/ws": {"x": 1, "y": 1, "w": 1, "h": 1, "extra": "gone"}, "/a": []})";
  EXPECT_EQ(MergedWindowState(old, "/ws", {-3, 4, 5, 6, true}),
            "{\n"
            "  \"/a\": [],\n"
            "  \"/b\": {\n"
            "    \"ok\": true,\n"
            "    \"x\": -5,\n"
            "    \"zz\": [\n"
            "      1,\n"
            "      {\n"
            "        \"a\": {},\n"
            "        \"k\": 2\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"/ws\": {\n"
            "    \"h\": 6,\n"
            "    \"maximized\": true,\n"
            "    \"w\": 5,\n"
            "    \"x\": -3,\n"
            "    \"y\": 4\n"
            "  }\n"
            "}");
  // An array or non-JSON file is replaced by an object with only this entry.
  for (const char* bad : {"[1]", "garbage", ""})
    EXPECT_EQ(MergedWindowState(bad, "/w", {0, 0, 1, 1, false}).find("\"/w\""), 4u) << bad;
}

TEST(WindowPlacement, FitThresholds) {
  std::vector<MonitorRect> one = {{0, 0, 1920, 1080}};
  // Top band overlapping by exactly 32 rows and 64 columns fits; 31 / 63 do not.
  EXPECT_EQ(FittingMonitor({1920 - 64, 1080 - 32, 800, 600, false}, one), 0u);
  EXPECT_FALSE(FittingMonitor({1920 - 63, 100, 800, 600, false}, one));
  EXPECT_FALSE(FittingMonitor({100, 1080 - 31, 800, 600, false}, one));
  // Band above the top of the monitor.
  EXPECT_FALSE(FittingMonitor({100, -40, 800, 600, false}, one));
  EXPECT_EQ(FittingMonitor({100, -32, 800, 600, false}, one), 0u);
  // Second monitor, first fit wins.
  std::vector<MonitorRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {1920, 0, 100, 100}};
  EXPECT_EQ(FittingMonitor({2000, 100, 800, 600, false}, two), 1u);
  EXPECT_FALSE(FittingMonitor({0, 0, 800, 600, false}, {}));
  // Sizes beyond 2^31 do not overflow into a false fit.
  EXPECT_EQ(FittingMonitor({INT32_MAX - 10, 0, 4000000000u, 600, false}, one), std::nullopt);
}

TEST(WindowEvents, RecordFollowsNormalGeometryOnly) {
  WindowStateStore store("/nonexistent/w.json", "/ws");
  bool max = false, min = false, full = false;
  bool posOk = true;
  std::pair<int32_t, int32_t> pos{10, 20};
  std::pair<uint32_t, uint32_t> size{800, 600};
  WindowProbe p;
  p.is_maximized = [&] { return max; };
  p.is_minimized = [&] { return min; };
  p.is_fullscreen = [&] { return full; };
  p.outer_position = [&]() -> std::optional<std::pair<int32_t, int32_t>> {
    if (!posOk) return std::nullopt;
    return pos;
  };
  p.inner_size = [&]() -> std::optional<std::pair<uint32_t, uint32_t>> { return size; };

  max = true;
  OnWindowMovedOrResized(store, p);
  EXPECT_FALSE(store.Geometry());  // an absent record stays absent
  max = false;
  OnWindowMovedOrResized(store, p);
  EXPECT_EQ(store.Geometry(), (WindowGeometry{10, 20, 800, 600, false}));
  // Maximised: only the flag changes, the normal geometry is kept.
  max = true;
  pos = {0, 0};
  size = {1920, 1080};
  OnWindowMovedOrResized(store, p);
  EXPECT_EQ(store.Geometry(), (WindowGeometry{10, 20, 800, 600, true}));
  // Minimised or full screen: the flag goes false, geometry kept.
  max = false;
  min = true;
  OnWindowMovedOrResized(store, p);
  EXPECT_EQ(store.Geometry(), (WindowGeometry{10, 20, 800, 600, false}));
  min = false;
  full = true;
  store.SetGeometry({10, 20, 800, 600, true});
  OnWindowMovedOrResized(store, p);
  EXPECT_EQ(store.Geometry(), (WindowGeometry{10, 20, 800, 600, false}));
  // A failed read leaves the record as it was.
  full = false;
  posOk = false;
  OnWindowMovedOrResized(store, p);
  EXPECT_EQ(store.Geometry(), (WindowGeometry{10, 20, 800, 600, false}));
  posOk = true;
  pos = {5, 6};
  size = {900, 700};
  OnWindowMovedOrResized(store, p);
  EXPECT_EQ(store.Geometry(), (WindowGeometry{5, 6, 900, 700, false}));
}

}  // namespace
}  // namespace quelt::desktop
