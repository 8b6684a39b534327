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
  WindowStateStore(std::string file_path, std::string workspace_path)
      : file_path_(std::move(file_path)), workspace_path_(std::move(workspace_path)) {}
  const std::string& file_path() const { return file_path_; }
  const std::string& workspace_path() const { return workspace_path_; }

  std::optional<WindowGeometry> geometry() const {
    std::lock_guard lock(geometry_mu_);
    return geometry_;
  }
  void set_geometry(const WindowGeometry& g) {
    std::lock_guard lock(geometry_mu_);
    geometry_ = g;
  }
  // Runs f with the record under the store's mutex.
  template <class F>
  void with_geometry(F&& f) {
    std::lock_guard lock(geometry_mu_);
    f(geometry_);
  }

 private:
  std::string file_path_, workspace_path_;
  mutable std::mutex geometry_mu_;  // guards geometry_
  std::optional<WindowGeometry> geometry_;
};

// The saved geometry of workspace_path in the file, or none (missing or
// unreadable file, not JSON, no entry, an entry with unusable values).
std::optional<WindowGeometry> load_window_state(const std::string& file_path,
                                                const std::string& workspace_path);
// Parsing step of the loader, for a file's text.
std::optional<WindowGeometry> parse_window_state(const std::string& text,
                                                 const std::string& workspace_path);

// Writes the store's record into its file (merged with the other workspaces'
// entries). Does nothing when the record is absent; reports nothing.
void save_window_state(WindowStateStore& store);
// The file text after merging entry g for workspace_path into old_text.
std::string merged_window_state(const std::string& old_text, const std::string& workspace_path,
                                const WindowGeometry& g);

struct MonitorRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};
// Index of the first monitor that shows at least 32 rows of the window's top
// 64-pixel band and 64 columns of its width; none when no monitor does.
std::optional<size_t> fitting_monitor(const WindowGeometry& g, const std::vector<MonitorRect>& monitors);

// The window queries the event rules need; each may fail (absent / false).
struct WindowProbe {
  std::function<bool()> is_maximized, is_minimized, is_fullscreen;
  std::function<std::optional<std::pair<int32_t, int32_t>>()> outer_position;
  std::function<std::optional<std::pair<uint32_t, uint32_t>>()> inner_size;
};
// A resized or moved event: updates the record as the window now stands.
void on_window_moved_or_resized(WindowStateStore& store, const WindowProbe& probe);
// The record after placing the window from a live read (no saved geometry
// applied): set when both reads succeed, else left absent.
void record_live_geometry(WindowStateStore& store, const WindowProbe& probe);

}  // namespace quelt::desktop
