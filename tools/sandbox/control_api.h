// The sandbox's own control API under /sandbox/ on the REST port: tests and the
// demo set prices and balances, read the orders received and inject faults.
// JSON bodies, no signing; answers {"ok":true} or 400 {"error":"..."}.
#pragma once

#include "exchange_api.h"
#include "market.h"
#include "rest_server.h"
#include "server_clock.h"
#include "stream_server.h"
#include "tls_server.h"

namespace sandbox {

class ControlApi {
 public:
  // `tls` is nullptr when the sandbox serves plain HTTP.
  ControlApi(Market& market, ExchangeApi& api, StreamServer& streams, ServerClock& clock,
             TlsServer* tls)
      : market_(market), api_(api), streams_(streams), clock_(clock), tls_(tls) {}

  // The server whose idle connections the drop_rest fault closes; set once, before
  // the first request.
  void set_rest_server(RestServer* rest) { rest_ = rest; }

  // Answers one /sandbox/... request; thread-safe.
  HttpReply handle(const HttpRequest& request);

 private:
  // One per route (the table in control_api.cpp); a GET's body is empty. A bad body
  // throws, within this class only, and is answered 400.
  HttpReply orders(const boost::json::object& body);
  HttpReply streams(const boost::json::object& body);
  HttpReply tls(const boost::json::object& body);
  HttpReply requests(const boost::json::object& body);
  HttpReply set_depth(const boost::json::object& body);
  HttpReply set_walk(const boost::json::object& body);
  HttpReply set_balances(const boost::json::object& body);
  HttpReply fault(const boost::json::object& body);
  HttpReply next_orders(const boost::json::object& body);
  HttpReply advance_order(const boost::json::object& body);
  HttpReply set_restrictions(const boost::json::object& body);
  HttpReply set_symbol_status(const boost::json::object& body);
  HttpReply delist(const boost::json::object& body);
  HttpReply set_weight(const boost::json::object& body);
  HttpReply set_clock(const boost::json::object& body);

  struct Route;
  static const Route kRoutes[];

  Market& market_;
  ExchangeApi& api_;
  StreamServer& streams_;
  ServerClock& clock_;
  TlsServer* const tls_;
  RestServer* rest_ = nullptr;
};

}  // namespace sandbox
