#include "web/service.h"

#include <ctime>

#include "base/json_writer.h"
#include "web/page_fill.h"
#include "web/pages.h"
#include "web/replies.h"
#include "web/request_parts.h"

namespace quolva::web {

namespace http = boost::beast::http;

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kExpiredCookie = "psin=; Expires=Thu, 01 Jan 1970 00:00:01 GMT";
constexpr std::time_t kCookieLife_s = 365 * 24 * 3600;

// An HTTP date in GMT: "Tue, 15 Dec 2026 10:00:00 GMT".
std::string http_date(std::time_t t) {
  std::tm gmt{};
  ::gmtime_r(&t, &gmt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return buf;
}

void set_no_cache(Response& res) {
  res.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
  res.set(http::field::expires, "0");
  res.set(http::field::pragma, "no-cache");
}

void redirect_home(Response& res) {
  res.result(http::status::see_other);
  res.set(http::field::location, "/");
}

}  // namespace

WebService::WebService(TradingState& state, exchange::Client& client, Log& log, const Password& password,
                       ServiceSettings settings, ServiceHooks hooks)
    : state_(state),
      client_(client),
      log_(log),
      password_(password),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)) {}

void WebService::add_routes(Routes& routes) {
  routes.add("/", [this](Call& call) { serve_page(call); });
  routes.add("/logout", [this](Call& call) { serve_logout(call); });
  routes.add("/values", [this](Call& call) { serve_values(call); });
}

bool WebService::logged_in(const Request& req) const {
  const auto cookie = cookie_value(req, "psin");
  return cookie && equal_constant_time(*cookie, password_.hash());
}

bool WebService::from_own_origin(const Request& req) const {
  const auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;  // not sent by a browser's cross-site request
  const std::string host(req[http::field::host]);
  const std::string own = (settings_.https ? "https://" : "http://") + host;
  return !host.empty() && origin->value() == own;
}

bool WebService::admit_command(Call& call, bool changes_state) const {
  const Request& req = call.request;
  Response& res = call.response;
  res.set(http::field::content_type, "application/json");
  if (!logged_in(req)) {
    res.result(http::status::forbidden);
    return false;
  }
  if (!changes_state) return true;
  if (req.method() != http::verb::post) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "POST");
    return false;
  }
  if (!from_own_origin(req)) {
    res.result(http::status::forbidden);
    return false;
  }
  return true;
}

std::string WebService::page(std::string_view file, std::vector<std::pair<std::string_view, std::string>> values) const {
  values.emplace_back("Bootstrap_css_url", html_escape(settings_.bootstrap_css_url));
  values.emplace_back("Bootstrap_js_url", html_escape(settings_.bootstrap_js_url));
  values.emplace_back("Jquery_url", html_escape(settings_.jquery_url));
  values.emplace_back("Website_url", html_escape(settings_.website_url));
  values.emplace_back("Contact_email", html_escape(settings_.contact_email));
  return fill_page(page_file(file), values);
}

void WebService::attempt_login(Call& call, const std::string& password) {
  redirect_home(call.response);
  switch (throttle_.before_attempt(call.peer)) {
    case LoginThrottle::Verdict::kRefuseFirst:
      log_.error("Web login refused for " + call.peer + ": too many wrong passwords, waiting");
      [[fallthrough]];
    case LoginThrottle::Verdict::kRefuse:
      // Said in words: a browser shows an empty refusal as a broken page.
      call.response.result(http::status::too_many_requests);
      call.response.erase(http::field::location);
      call.response.set(http::field::content_type, "text/plain; charset=utf-8");
      call.response.body() = "Too many wrong passwords. Wait a little, then log in again.\n";
      return;
    case LoginThrottle::Verdict::kCheck:
      break;
  }
  if (!password_.matches(password)) {
    throttle_.failed(call.peer);
    return;
  }
  throttle_.succeeded(call.peer);
  std::string cookie = "psin=" + password_.hash() + "; Expires=" + http_date(std::time(nullptr) + kCookieLife_s) +
                       "; HttpOnly" + (settings_.https ? "; Secure" : "") + "; SameSite=Lax";
  call.response.set(http::field::set_cookie, cookie);
}

void WebService::serve_page(Call& call) {
  const Request& req = call.request;
  Response& res = call.response;
  set_no_cache(res);

  // The login form posts the password in its body; scripts may still send it in the
  // query. An empty password is no attempt.
  std::optional<std::string> attempt = query_value(req, "psin");
  if ((!attempt || attempt->empty()) && req.method() == http::verb::post) {
    const std::string content_type(req[http::field::content_type]);
    if (content_type.starts_with("application/x-www-form-urlencoded")) attempt = form_value(req.body(), "psin");
  }
  if (attempt && !attempt->empty()) return attempt_login(call, *attempt);

  res.set(http::field::content_type, kHtml);
  if (!logged_in(req)) {
    res.body() = page("login.html", {});
    return;
  }
  std::string target(req.target());
  const std::string name = target.substr(1, target.find('?') == std::string::npos ? std::string::npos
                                                                                  : target.find('?') - 1);
  log_.diag("title:", name);
  if (name.empty()) {
    std::string json;
    {
      MutexLock lock(state_.mutex);
      json = dashboard_json();
    }
    res.body() = page("dashboard.html", {{"Web_json", json::string_literal(json)}});
  } else if (name == "bbstyle.css") {
    res.set(http::field::content_type, "text/css");
    res.body() = std::string(page_file("bbstyle.css"));
  } else if (name == "exchange.html") {
    std::string stored, in_force;
    {
      MutexLock lock(state_.mutex);
      stored = pair_rows_json(state_.stored_pairs).value_or("");
      in_force = pair_rows_json(state_.pairs_in_force).value_or("");
    }
    res.body() = page("exchange.html", {{"Web_json", json::string_literal(stored)},
                                        {"Web_curr_json", json::string_literal(in_force)}});
  } else if (name == "update.html") {
    res.body() = page("update.html", {{"Web_json", json::string_literal("Current Version is: " + settings_.version)}});
  } else {
    res.erase(http::field::content_type);
    res.body().clear();
  }
}

void WebService::serve_logout(Call& call) {
  Response& res = call.response;
  set_no_cache(res);
  if (call.request.method() != http::verb::post) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "POST");
    return;
  }
  redirect_home(res);
  res.set(http::field::set_cookie,
          std::string(kExpiredCookie) + "; HttpOnly" + (settings_.https ? "; Secure" : "") + "; SameSite=Lax");
}

}  // namespace quolva::web
