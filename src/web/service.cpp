#include "web/service.h"

#include <algorithm>
#include <ctime>

#include "base/html.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "web/page_fill.h"
#include "web/pages.h"
#include "web/replies.h"
#include "web/request_parts.h"

namespace quolva::web {

namespace http = boost::beast::http;

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kExpiredCookie = "psin=; Expires=Thu, 01 Jan 1970 00:00:01 GMT";
constexpr std::size_t kNonceSize_bytes = 16;
// Set by a failed login for the login page that follows it.
constexpr const char* kWrongPasswordCookie = "login_failed";

// The mark of a failed login for a minute, or (`set` false) its removal.
std::string wrong_password_cookie(bool set, bool https) {
  return std::string(kWrongPasswordCookie) + (set ? "=1; Max-Age=60" : "=; Max-Age=0") + "; Path=/; HttpOnly" +
         (https ? "; Secure" : "") + "; SameSite=Strict";
}

int64_t now_s() { return static_cast<int64_t>(std::time(nullptr)); }

// An HTTP date in GMT: "Tue, 15 Dec 2026 10:00:00 GMT".
std::string http_date(int64_t unix_s) {
  const std::time_t t = static_cast<std::time_t>(unix_s);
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

void reply_text(Response& res, http::status status, const char* text) {
  res.result(status);
  res.erase(http::field::location);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = text;
}

// A URL as a CSP source, or nothing when it holds what would break the policy's
// syntax (the settings are the operator's, but a policy must stay one policy).
std::string csp_source(std::string_view url) {
  if (url.empty() || url.find_first_of(" \t\r\n;,'\"") != std::string_view::npos) return {};
  return " " + std::string(url);
}

// "scheme://host[:port]" of a URL, as a CSP source: the style sheet's fonts come
// from beside it.
std::string csp_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return csp_source(url.substr(0, url.find('/', scheme_end + 3)));
}

// The integrity hashes of the pages' CDN scripts ('sha384-...'), taken from the login
// page, which loads the same files as the others.
std::string script_integrity_sources() {
  std::string sources;
  const std::string_view page = page_file("login.html");
  for (auto at = page.find("<script src="); at != std::string_view::npos; at = page.find("<script src=", at + 1)) {
    const auto tag_end = page.find('>', at);
    const auto integrity = page.find("integrity=\"", at);
    if (integrity == std::string_view::npos || integrity > tag_end) continue;
    const auto start = integrity + 11;
    sources += " '" + std::string(page.substr(start, page.find('"', start) - start)) + "'";
  }
  return sources;
}

}  // namespace

WebService::WebService(TradingState& state, exchange::Client& client, Log& log, const Password& password,
                       Sessions& sessions, ServiceSettings settings, ServiceHooks hooks)
    : state_(state),
      client_(client),
      log_(log),
      password_(password),
      sessions_(sessions),
      script_hashes_(script_integrity_sources()),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)) {}

void WebService::add_routes(Routes& routes) {
  // A login hashes the password slowly; the logout writes the sessions file.
  routes.add("/", [this](Call& call) { serve_page(call); },
             [](const Request& req) { return req.method() == http::verb::post; });
  routes.add("/logout", [this](Call& call) { serve_logout(call); }, [](const Request&) { return true; });
  routes.add("/values", [this](Call& call) { serve_values(call); }, &WebService::command_may_wait);
}

bool WebService::logged_in(const Request& req) const {
  const auto cookie = cookie_value(req, "psin");
  return cookie && !cookie->empty() && sessions_.check(*cookie, now_s());
}

bool WebService::from_own_origin(const Request& req) const {
  // A browser says where a request comes from in Sec-Fetch-Site, which no page can
  // set. Under our "Referrer-Policy: no-referrer" it sends "Origin: null" with our
  // own pages' POSTs, so the Origin header decides only for browsers without it.
  const auto site = req.find("Sec-Fetch-Site");
  if (site != req.end()) return site->value() == "same-origin" || site->value() == "none";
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

std::string WebService::content_security_policy(const std::string& nonce) const {
  const std::string own_inline = " 'self' 'nonce-" + nonce + "'";
  return "default-src 'none'; script-src" + own_inline + script_hashes_ + csp_source(settings_.jquery_url) +
         csp_source(settings_.bootstrap_js_url) + "; style-src" + own_inline +
         csp_source(settings_.bootstrap_css_url) + "; font-src 'self'" + csp_origin(settings_.bootstrap_css_url) +
         "; img-src 'self' data:; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

void WebService::reply_page(Call& call, std::string_view file,
                            std::vector<std::pair<std::string_view, std::string>> values) const {
  const std::string nonce = random_hex(kNonceSize_bytes);
  values.emplace_back("Nonce", nonce);
  values.emplace_back("Bootstrap_css_url", html_escape(settings_.bootstrap_css_url));
  values.emplace_back("Bootstrap_js_url", html_escape(settings_.bootstrap_js_url));
  values.emplace_back("Jquery_url", html_escape(settings_.jquery_url));
  values.emplace_back("Website_url", html_escape(settings_.website_url));
  values.emplace_back("Contact_email", html_escape(settings_.contact_email));
  call.response.set(http::field::content_type, kHtml);
  call.response.set("Content-Security-Policy", content_security_policy(nonce));
  call.response.body() = fill_page(page_file(file), values);
}

void WebService::attempt_login(Call& call, const std::string& password) {
  if (!from_own_origin(call.request)) {
    // Another site's page posting to the console: it may not spend the operator's
    // attempts, so it is refused before the throttle counts it.
    return reply_text(call.response, http::status::forbidden, "Log in from the console's own login page.\n");
  }
  switch (throttle_.before_attempt(call.peer)) {
    case LoginThrottle::Verdict::kRefuseFirst:
      log_.error("Web login refused for " + call.peer + ": too many wrong passwords, waiting");
      [[fallthrough]];
    case LoginThrottle::Verdict::kRefuse:
      return refuse_login(call, "Too many wrong passwords.");
    case LoginThrottle::Verdict::kSlowedFirst:
      log_.error(format("Web logins slowed to one a second for addresses with wrong passwords: more than %d "
                        "wrong passwords within a minute",
                        static_cast<int>(LoginThrottle::kGlobalFailuresAllowed)));
      if (hooks_.login_locked_out) {
        hooks_.login_locked_out("every address with wrong passwords: logins slowed to one a second", 0);
      }
      [[fallthrough]];
    case LoginThrottle::Verdict::kSlowed:
      return refuse_login(call, "Too many wrong passwords.");
    case LoginThrottle::Verdict::kBusy:
      return refuse_login(call, "Too many logins at once.");
    case LoginThrottle::Verdict::kCheck:
      break;
  }
  redirect_home(call.response);
  if (!password_.matches(password)) {
    login_failures_.fetch_add(1, std::memory_order_relaxed);
    const LoginThrottle::Failure failure = throttle_.failed(call.peer);
    if (const auto held_back = failure.log_line) {
      log_.error("Web login failed for " + call.peer +
                 (*held_back > 0 ? format(" (and %d more since the last such line)", *held_back) : std::string()));
    }
    if (failure.lockout && hooks_.login_locked_out) hooks_.login_locked_out(failure.lockout->source, failure.lockout->others);
    // The login page that follows the redirect says so, once.
    call.response.set(http::field::set_cookie, wrong_password_cookie(true, settings_.https));
    return;
  }
  throttle_.succeeded(call.peer);
  log_.info("Web login from " + call.peer);
  set_login_cookie(call, sessions_.create(call.peer, now_s()));
}

// 429 with the login page, which says why and counts down the seconds to wait (also
// in Retry-After): a browser shows a bare refusal as a broken page.
void WebService::refuse_login(Call& call, const std::string& why) {
  const int64_t wait_s = throttle_.seconds_to_wait(call.peer);
  call.response.result(http::status::too_many_requests);
  call.response.set(http::field::retry_after, std::to_string(wait_s));
  reply_page(call, "login.html",
             {{"Login_note", html_escape(why + " Wait " + std::to_string(wait_s) + " s, then log in again.")},
              {"Login_wait_s", std::to_string(wait_s)}});
}

// The login page; "Wrong password" right after a failed attempt (no hint which part
// was wrong), whose mark it then removes.
void WebService::reply_login_page(Call& call) {
  const bool failed = cookie_value(call.request, kWrongPasswordCookie).has_value();
  reply_page(call, "login.html", {{"Login_note", failed ? "Wrong password" : ""}, {"Login_wait_s", "0"}});
  if (failed) call.response.set(http::field::set_cookie, wrong_password_cookie(false, settings_.https));
}

void WebService::set_login_cookie(Call& call, const std::string& token) const {
  call.response.set(http::field::set_cookie, "psin=" + token + "; Expires=" + http_date(now_s() + Sessions::kLifetime_s) +
                                                 "; HttpOnly" + (settings_.https ? "; Secure" : "") +
                                                 "; SameSite=Lax");
}

void WebService::serve_page(Call& call) {
  const Request& req = call.request;
  Response& res = call.response;
  set_no_cache(res);

  // The password travels only in the login form's body: a query ends up in logs and
  // histories, and a link could spend the operator's attempts.
  if (const auto in_query = query_value(req, "psin"); in_query && !in_query->empty()) {
    res.set(http::field::allow, "POST");
    return reply_text(res, http::status::method_not_allowed,
                      "Log in with the form on the login page: the password is not taken from the address.\n");
  }
  // An empty password is no attempt.
  if (req.method() == http::verb::post) {
    const std::string content_type(req[http::field::content_type]);
    if (content_type.starts_with("application/x-www-form-urlencoded")) {
      const auto attempt = form_value(req.body(), "psin");
      if (attempt && !attempt->empty()) return attempt_login(call, *attempt);
    }
  }

  if (!logged_in(req)) return reply_login_page(call);
  std::string target(req.target());
  const std::string name = target.substr(1, target.find('?') == std::string::npos ? std::string::npos
                                                                                  : target.find('?') - 1);
  log_.diag("title:", outside_text(name));
  if (name.empty()) {
    reply_dashboard_page(call);
  } else if (name == "bbstyle.css") {
    res.set(http::field::content_type, "text/css");
    res.body() = std::string(page_file("bbstyle.css"));
  } else if (name == "history.js" || name == "whatif.js") {
    res.set(http::field::content_type, "text/javascript");
    res.body() = std::string(page_file(name));
  } else if (name == "exchange.html") {
    reply_pair_list_page(call);
  } else if (name == "update.html") {
    reply_page(call, "update.html", {{"Web_json", json::string_literal("Current Version is: " + settings_.version)}});
  }
}

void WebService::reply_dashboard_page(Call& call) {
  std::string json;
  {
    MutexLock lock(state_.mutex());
    json = dashboard_json();
  }
  reply_page(call, "dashboard.html", {{"Web_json", json::string_literal(json)}});
  // The session's expiry slid on the server; the browser's cookie follows.
  set_login_cookie(call, cookie_value(call.request, "psin").value_or(""));
}

void WebService::reply_pair_list_page(Call& call) {
  std::string stored, in_force;
  int64_t revision = 0, revision_in_force = 0;
  {
    MutexLock lock(state_.mutex());
    stored = pair_rows_json(state_.stored_pairs()).value_or("");
    in_force = pair_rows_json(state_.pairs_in_force()).value_or("");
    revision = state_.revisions().current();
    revision_in_force = state_.revision_in_force();
  }
  // The revisions go back with the page's save: a save of an older list keeps what
  // trading did since.
  reply_page(call, "exchange.html",
             {{"Web_json", json::string_literal(stored)},
              {"Web_curr_json", json::string_literal(in_force)},
              {"Web_revision", std::to_string(revision)},
              {"Web_curr_revision", std::to_string(revision_in_force)}});
}

void WebService::serve_logout(Call& call) {
  Response& res = call.response;
  set_no_cache(res);
  if (call.request.method() != http::verb::post) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "POST");
    return;
  }
  if (const auto token = cookie_value(call.request, "psin"); token && !token->empty()) sessions_.end(*token);
  redirect_home(res);
  res.set(http::field::set_cookie,
          std::string(kExpiredCookie) + "; HttpOnly" + (settings_.https ? "; Secure" : "") + "; SameSite=Lax");
}

}  // namespace quolva::web
