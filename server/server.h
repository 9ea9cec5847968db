// The kiv-server program's core: an HTTP(S) server over the store, with every route
// registered, bound to the configured address.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "server/app.h"
#include "server/http_conn.h"

namespace kiv::server {

class Server {
 public:
  // Opens the data directory and sets up the routes (and TLS); binds nothing yet.
  static Result<std::unique_ptr<Server>> Create(Options opts);

  // Binds the listening socket (port 0 takes a free port) and returns the base URL it is
  // reachable at, "http://HOST:PORT" or "https://HOST:PORT". Connections queue from here on.
  Result<std::string> Bind();
  // Serves until Stop(); in-flight requests finish first.
  Status Serve();
  // Safe from any thread, also before Serve() has started.
  void Stop();

 private:
  Server(Options opts, std::unique_ptr<Store> store);
  void setUp();

  std::unique_ptr<App> app_;
  std::unique_ptr<ConnectionServer> http_;
};

// Splits "HOST:PORT" ("[::1]:PORT" for IPv6); false when it is not of that form.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);

}  // namespace kiv::server
