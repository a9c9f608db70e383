// The sandbox's own control API under /sandbox/ on the REST port: tests and the
// demo set prices and balances, read the orders received and inject faults.
// JSON bodies, no signing; answers {"ok":true} or 400 {"error":"..."}.
#pragma once

#include "exchange_api.h"
#include "market.h"
#include "rest_server.h"
#include "stream_server.h"
#include "tls_server.h"

namespace sandbox {

class ControlApi {
 public:
  // `tls` is nullptr when the sandbox serves plain HTTP.
  ControlApi(Market& market, ExchangeApi& api, StreamServer& streams, TlsServer* tls)
      : market_(market), api_(api), streams_(streams), tls_(tls) {}

  // The server whose idle connections the drop_rest fault closes; set once, before
  // the first request.
  void set_rest_server(RestServer* rest) { rest_ = rest; }

  // Answers one /sandbox/... request; thread-safe.
  HttpReply handle(const HttpRequest& request);

 private:
  HttpReply set_depth(const boost::json::object& body);
  HttpReply set_walk(const boost::json::object& body);
  HttpReply set_balances(const boost::json::object& body);
  HttpReply fault(const boost::json::object& body);
  HttpReply next_orders(const boost::json::object& body);
  HttpReply advance_order(const boost::json::object& body);

  Market& market_;
  ExchangeApi& api_;
  StreamServer& streams_;
  TlsServer* const tls_;
  RestServer* rest_ = nullptr;
};

}  // namespace sandbox
