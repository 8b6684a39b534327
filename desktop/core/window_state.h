// The remembered geometry of the main window, per workspace, in windows.json.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::desktop {

// Physical pixels: outer position, inner size.
struct WindowGeometry {
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
  bool maximized = false;
  bool operator==(const WindowGeometry&) const = default;
};

class WindowStateStore {
 public:
  WindowStateStore(std::string filePath, std::string workspacePath)
      : filePath_(std::move(filePath)), workspacePath_(std::move(workspacePath)) {}
  const std::string& FilePath() const { return filePath_; }
  const std::string& WorkspacePath() const { return workspacePath_; }

  std::optional<WindowGeometry> Geometry() const {
    std::lock_guard lock(geometryMu_);
    return geometry_;
  }
  void SetGeometry(const WindowGeometry& g) {
    std::lock_guard lock(geometryMu_);
    geometry_ = g;
  }
  // Runs f with the record under the store's mutex.
  template <class F>
  void WithGeometry(F&& f) {
    std::lock_guard lock(geometryMu_);
    f(geometry_);
  }

 private:
  std::string filePath_, workspacePath_;
  mutable std::mutex geometryMu_;  // guards geometry_
  std::optional<WindowGeometry> geometry_;
};

// The saved geometry of workspace_path in the file, or none (missing or
// unreadable file, not JSON, no entry, an entry with unusable values).
std::optional<WindowGeometry> LoadWindowState(const std::string& filePath,
                                                const std::string& workspacePath);
// Parsing step of the loader, for a file's text.
std::optional<WindowGeometry> ParseWindowState(const std::string& text,
                                                 const std::string& workspacePath);

// Writes the store's record into its file (merged with the other workspaces'
// entries). Does nothing when the record is absent; reports nothing.
void SaveWindowState(WindowStateStore& store);
// The file text after merging entry g for workspace_path into old_text.
std::string MergedWindowState(const std::string& oldText, const std::string& workspacePath,
                                const WindowGeometry& g);

struct MonitorRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};
// Index of the first monitor that shows at least 32 rows of the window's top
// 64-pixel band and 64 columns of its width; none when no monitor does.
std::optional<size_t> FittingMonitor(const WindowGeometry& g, const std::vector<MonitorRect>& monitors);

// The window queries the event rules need; each may fail (absent / false).
struct WindowProbe {
  std::function<bool()> is_maximized, is_minimized, is_fullscreen;
  std::function<std::optional<std::pair<int32_t, int32_t>>()> outer_position;
  std::function<std::optional<std::pair<uint32_t, uint32_t>>()> inner_size;
};
// A resized or moved event: updates the record as the window now stands.
void OnWindowMovedOrResized(WindowStateStore& store, const WindowProbe& probe);
// The record after placing the window from a live read (no saved geometry
// applied): set when both reads succeed, else left absent.
void RecordLiveGeometry(WindowStateStore& store, const WindowProbe& probe);

}  // namespace quelt::desktop
