#include "web/handlers.h"

namespace quolva::web {

// The pages and commands are not served yet: every route answers 404 Not Found.
void viewHandler(const Request&, Response& res) { res.result(boost::beast::http::status::not_found); }
void valuesHandler(const Request&, Response& res) { res.result(boost::beast::http::status::not_found); }
void updateHandler(const Request&, Response& res) { res.result(boost::beast::http::status::not_found); }

Routes make_routes() {
  Routes routes;
  routes.add("/", viewHandler);
  routes.add("/values", valuesHandler);
  routes.add("/update", updateHandler);
  return routes;
}

}  // namespace quolva::web
