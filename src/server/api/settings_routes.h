// The thin routes over the application settings: "GET /api/settings" (both
// scopes and their files) and "POST /api/settings" (one key of one scope).
//
// Locks: none of its own; the settings guard themselves.
#pragma once

#include "config/appsettings.h"
#include "server/http/http.h"
#include "server/http/router.h"

namespace quelt::server {

class SettingsRoutes {
 public:
  // The settings are borrowed and may be null (empty answers, 500 on a set).
  explicit SettingsRoutes(config::AppSettings* settings) : settings_(settings) {}

  void Register(Router& router);

 private:
  void HandleGetSettings(ResponseWriter& w, Request& r);
  void HandleSetSetting(ResponseWriter& w, Request& r);

  config::AppSettings* settings_;
};

}  // namespace quelt::server
