// A real server on a free loopback port over a temporary global directory
// (file keyring) and, optionally, a temporary workspace.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "client.h"
#include "config/appsettings.h"
#include "config/store.h"
#include "db/session/engine.h"
#include "secrets/keyring.h"
#include "server/server.h"
#include "support/support.h"

namespace quelt::testing {

// Holds everything a test needs around one running server; the constructor starts it and the
// destructor stops it, so a test only declares the struct and sends requests through Get, Post and
// Delete. Members are destroyed in reverse order, so srv, engine, settings and store let go of
// their references before tmp, which is declared first and must outlive everything that uses paths
// below it.
struct ServerEnv {
  TempDir tmp;
  std::string global, workspace;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<config::AppSettings> settings;
  std::shared_ptr<db::Engine> engine;
  std::shared_ptr<server::Server> srv;
  int port = 0;
  std::string url;

  // The options are filled in first and tweak runs last before the server is made, so a test can
  // override any of them. A store that cannot be opened or a server that cannot start throws; the
  // destructor does not run then, only the members already built are destroyed.
  explicit ServerEnv(bool withWorkspace = true,
                     const std::function<void(server::Options&)>& tweak = nullptr) {
    global = tmp / "global";
    if (withWorkspace) {
      workspace = tmp / "ws";
      std::filesystem::create_directories(workspace);
    }
    auto st = config::NewStore(global, secrets::NewFileKeyring(tmp / "vault.key"));
    if (!st) throw std::runtime_error(st.error().Message());
    store = std::shared_ptr<config::Store>(std::move(*st));
    settings = config::NewAppSettings(global, withWorkspace ? workspace + "/.quelt" : "");
    engine = std::make_shared<db::Engine>(false);
    server::Options o;
    o.Host = "127.0.0.1";
    o.Port = 0;
    o.Store = store;
    o.Engine = engine;
    o.Version = "v0.0.0-test";
    o.Workspace = workspace;
    o.LocalDir = withWorkspace ? workspace + "/.quelt" : "";
    o.AppSettings = settings;
    o.GlobalDir = global;
    if (tweak) tweak(o);
    srv = server::New(o);
    auto started = srv->Start();
    if (!started) throw std::runtime_error(started.error().Message());
    url = started->url;
    port = std::atoi(url.substr(url.rfind(':') + 1).c_str());
  }
  ~ServerEnv() {
    // With no grace, running requests are cut at once. The engine closes next, and handlers still
    // on their way out get up to five seconds while the members they may use exist.
    srv->Shutdown(std::chrono::milliseconds(0));
    engine->CloseAll();
    srv->WaitRequests(std::chrono::seconds(5));
  }

  HttpResponse Get(const std::string& target, const std::vector<std::string>& h = {}) {
    return Fetch(port, "GET", target, "", h);
  }
  HttpResponse Post(const std::string& target, const std::string& body, const std::vector<std::string>& h = {}) {
    return Fetch(port, "POST", target, body, h);
  }
  HttpResponse Delete(const std::string& target) { return Fetch(port, "DELETE", target); }
};

// A server without a workspace that listens on every address, so that
// every request needs the token of its printed address.
struct OpenServer {
  TempDir tmp;
  std::shared_ptr<server::Server> srv;
  std::string url, token;
  int port = 0;

  OpenServer() {
    auto st = config::NewStore(tmp / "g", secrets::NewFileKeyring(tmp / "k"));
    if (!st) throw std::runtime_error(st.error().Message());
    server::Options o;
    o.Host = "0.0.0.0";
    o.Port = 0;
    o.Store = std::shared_ptr<config::Store>(std::move(*st));
    o.Engine = std::make_shared<db::Engine>(false);
    o.GlobalDir = tmp / "g";
    srv = server::New(o);
    auto started = srv->Start();
    if (!started) throw std::runtime_error(started.error().Message());
    url = started->url;
    size_t q = url.find("/?token=");
    if (q == std::string::npos) return;  // the caller sees no token
    // The 8 is the length of "/?token=", so the token is the rest of the URL.
    token = url.substr(q + 8);
    port = std::atoi(url.substr(url.rfind(':') + 1, q).c_str());
  }
  ~OpenServer() {
    srv->Shutdown(std::chrono::milliseconds(0));
    srv->WaitRequests(std::chrono::seconds(5));
  }
};

inline boost::json::value J(const std::string& s) { return boost::json::parse(s); }

}  // namespace quelt::testing
