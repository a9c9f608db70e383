#include "web/handlers.h"

namespace quolva::web {

// The pages and commands are not served yet: every route answers 404 Not Found.
void serve_page(const Request&, Response& res) { res.result(boost::beast::http::status::not_found); }
void serve_values(const Request&, Response& res) { res.result(boost::beast::http::status::not_found); }
void serve_update(const Request&, Response& res) { res.result(boost::beast::http::status::not_found); }

Routes make_routes() {
  Routes routes;
  routes.add("/", serve_page);
  routes.add("/values", serve_values);
  routes.add("/update", serve_update);
  return routes;
}

}  // namespace quolva::web
