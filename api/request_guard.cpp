/*
 * Implements the checks every request to the local server passes before routing, plus the JSON
 * reply and body helpers the routes share. The guard checks the Host header first, then, for paths
 * under /api/, the access token.
 */
#include "api/request_guard.h"

#include <stdexcept>

#include <httplib.h>

const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'";

bool request_guard(const httplib::Request& req, httplib::Response& res, const std::string& token, const int& port) {
  const std::string host = req.get_header_value("Host");
  const std::string port_text = std::to_string(port);
  // The expected Host text is rebuilt on every request because port is a reference that may be set
  // after registration; a Host with no port, such as plain "localhost", fails.
  if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
    res.status = 403;
    return true;
  }
  // Paths outside /api/, such as the page at "/", pass on the Host check alone.
  if (req.path.size() >= 5 && req.path.compare(0, 5, "/api/") == 0) {
    std::string given = req.get_header_value("X-AV-Token");
    if (given.empty()) given = req.get_param_value("t");
    if (given.size() == token.size() && given == token) return false;
    res.status = 403;
    res.set_content("{\"error\":\"forbidden\"}", "application/json");
    return true;
  }
  return false;
}

void send_json(httplib::Response& res, const Json& value, int status) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump_json(value), "application/json");
}

void send_error(httplib::Response& res, const std::string& message, int status) {
  send_json(res, Json{{"error", message}}, status);
}

Json read_json_body(const httplib::Request& req) {
  // Refused, not read as an empty object: the route must change nothing.
  if (json_nests_too_deep(req.body)) throw std::invalid_argument("request body nested too deeply");
  std::optional<Json> parsed = parse_json(req.body);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return Json::object();
}
