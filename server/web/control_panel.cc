#include "web/control_panel.h"

// The status route alone; the page and the other routes come with the control panel.
namespace sonwick {

HttpHandler mux(serverApp& app) {
  return [&app](const HttpServerRequest& req) {
    HttpServerResponse r;
    if (req.path == "/api/status") {
      r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
      r.body = toJSON(app.snapshot()) + "\n";
      return r;
    }
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    r.body = "404 page not found\n";
    return r;
  };
}

}  // namespace sonwick
